#include "data/datamodule_conexao.h"

#include <algorithm>

#include "base/Platform.h"

namespace tms {

TdtmConexao::TdtmConexao(TConfigFile& config, std::filesystem::path logFolder)
    : config_(config),
      log_(std::move(logFolder)),
      FDConnection1_([this] { return FDConnection1BeforeConnect(); },
                     [this] { return static_cast<size_t>(config_.ConexaoLocal().Conexoes()); }) {}

TdtmConexao::~TdtmConexao() {
    FDConnection1_.close();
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
    if (!reason.empty()) {
        std::replace(reason.begin(), reason.end(), '\n', ' ');  // one line in the log
        line += " (" + reason + ")";
    }
    GravarLog(line);
    return connected;
}

std::filesystem::path TdtmConexao::defaultLogFolder() {
    return executablePath().parent_path() / "ServerLogs";
}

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
    int32_t count = CODI_TBA();
    std::lock_guard lock(countMutex_);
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
