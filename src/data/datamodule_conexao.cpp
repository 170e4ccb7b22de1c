/*
 * Ties the settings file, the database connection and the day logs together for the whole server.
 * The constructor does a first settings report and log clean-up itself, then starts a thread that
 * repeats both; the destructor stops that thread before it closes the connection. The connection
 * asks back for its target through a callback, which answers from a copy kept per settings
 * generation. Count and entry numbers share one mutex, and an entry number needs the count number
 * drawn first.
 */
#include "data/datamodule_conexao.h"

#include <algorithm>

#include "base/DateTime.h"
#include "base/Platform.h"
#include "data/DatabaseProblem.h"

namespace tms {

TdtmConexao::TdtmConexao(TConfigFile& config, std::filesystem::path logFolder)
    : config_(config),
      log_(std::move(logFolder)),
      FDConnection1_([this] { return FDConnection1BeforeConnect(); },
                     [this] { return static_cast<size_t>(config_.ConexaoLocal().Conexoes()); }) {
    if (auto missing = missingSettingsText(config_.file().fileName())) GravarLog(*missing);
    reportSettings();
    removeOldLogs();
    FDConnection1_.watchState([this](bool up, const std::string& error) {
        log_.writeState(up ? "Banco de dados de volta: " + config_.ConexaoLocal().GetStringConexao()
                           : "Banco de dados perdido: " + databaseProblemText(error));
    });
    // Started last: reportSettings works on reported_, reportedLines_ and reportedGeneration_
    // without a lock, which holds only because the constructor's own call is over by now.
    look_ = std::thread([this] { lookAfter(); });
}

TdtmConexao::~TdtmConexao() {
    {
        // Set under the lock, or the notification could fall between the thread's test of closing_
        // and its sleep, and join would wait out the rest of kLookEvery.
        std::lock_guard lock(lookMutex_);
        closing_ = true;
    }
    lookWake_.notify_all();
    look_.join();
    FDConnection1_.close();
}

void TdtmConexao::reportSettings() {
    ProfileFile::Pin pin(config_.file());
    uint64_t generation = config_.file().generation();
    if (generation == reportedGeneration_) return;
    reportedGeneration_ = generation;
    auto now = settingProblems(config_.file());
    for (const auto& p : now)
        if (std::find(reported_.begin(), reported_.end(), p) == reported_.end())
            GravarLog(p.line());
    // Replaced, not added to: a problem that is mended and later comes back is logged again.
    reported_ = std::move(now);
    auto lines = config_.stationSettingLines();
    for (const auto& l : lines)
        if (std::find(reportedLines_.begin(), reportedLines_.end(), l) == reportedLines_.end())
            GravarLog(l);
    reportedLines_ = std::move(lines);
}

void TdtmConexao::removeOldLogs() {
    int days = config_.ServidorMobile().DiasLog();
    auto removed = log_.removeOlderThan(days);
    if (removed.empty()) return;
    GravarLog("Logs com mais de " + std::to_string(days) + (days == 1 ? " dia" : " dias") +
              " removidos ([SERVIDOR_MOBILE] DiasLog): " + std::to_string(removed.size()) +
              (removed.size() == 1 ? " arquivo, " + removed.front()
                                   : " arquivos, de " + removed.front() + " a " + removed.back()));
}

void TdtmConexao::lookAfter() {
    std::string day = formatDateTime(DateTime::now(), "yyyymmdd");
    std::unique_lock lock(lookMutex_);
    while (!lookWake_.wait_for(lock, kLookEvery, [this] { return closing_; })) {
        // Released during the work, so that the destructor can set closing_ without waiting for
        // file reads.
        lock.unlock();
        reportSettings();
        std::string today = formatDateTime(DateTime::now(), "yyyymmdd");
        if (today != day) {
            day = today;
            removeOldLogs();
        }
        lock.lock();
    }
}

db::ConnectTarget TdtmConexao::FDConnection1BeforeConnect() {
    // Five key reads cost about as much as a statement; a look at the settings'
    // generation does not (none at all within a call, which has pinned them). Pinned
    // here too, so that the values are those of that generation.
    ProfileFile::Pin pin(config_.file());
    uint64_t generation = config_.file().generation();
    {
        std::lock_guard lock(targetMutex_);
        if (targetGeneration_ == generation) return target_;
    }
    auto& c = config_.ConexaoLocal();
    db::ConnectTarget t;
    t.host = c.Ip();
    t.port = c.Porta();
    t.path = c.Caminho();
    t.user = c.Usuario();
    t.password = c.Senha();
    // Two threads may both have read the settings. If the one with the older generation stores
    // last, the next caller sees the numbers differ and reads again.
    std::lock_guard lock(targetMutex_);
    targetGeneration_ = generation;
    target_ = t;
    return t;
}

bool TdtmConexao::TestarConexao() {
    std::string target, reason;
    bool connected = false;
    try {
        target = config_.ConexaoLocal().GetStringConexao();
        FDConnection1_.open();
        connected = FDConnection1_.connected();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    FDConnection1_.close();
    std::string line =
        "Banco de dados " + target + ": Conexão " + (connected ? "ATIVA" : "INATIVA");
    if (!reason.empty()) line += " (" + databaseProblemText(reason) + ")";
    GravarLog(line);
    return connected;
}

std::filesystem::path TdtmConexao::defaultLogFolder() {
    return executablePath().parent_path() / "ServerLogs";
}

// Zero marks a number not drawn yet. If the query throws, it stays zero and the next call tries
// again.
int32_t TdtmConexao::CODI_TBA() {
    std::lock_guard lock(countMutex_);
    if (FCODI_TBA <= 0)
        FCODI_TBA = FDConnection1_.query("select coalesce(max(codi_tba), 0) + 1 from tab_balanco")
                        .rows.at(0)
                        .at(0)
                        .asInt();
    return FCODI_TBA;
}

int32_t TdtmConexao::EMPR_TBA() {
    int32_t e = config_.ServidorMobile().Empresa();
    return e > 0 ? e : 1;
}

int32_t TdtmConexao::GetNextSEQU_TBA() {
    // Called before countMutex_ is taken: CODI_TBA locks the same mutex, which is not recursive.
    int32_t count = CODI_TBA();
    std::lock_guard lock(countMutex_);
    // With 7 as the highest stored this reads 8. If 8 was handed out but is not stored yet, the
    // result is max(8, 8 + 1) = 9.
    int32_t stored = FDConnection1_
                         .query(
                             "SELECT coalesce(max(sequ_tba), 0) + 1 FROM tab_balanco where "
                             "CODI_TBA=?",
                             db::positional({count}))
                         .rows.at(0)
                         .at(0)
                         .asInt();
    // Two scans at the same moment would read the same maximum: never hand a number out twice.
    lastSEQU_TBA_ = std::max(stored, lastSEQU_TBA_ + 1);
    return lastSEQU_TBA_;
}

}  // namespace tms
