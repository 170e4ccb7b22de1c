#include "shell/StatusWatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Text.h"
#include "data/DatabaseProblem.h"
#include "data/FbDatabase.h"
#include "settings/ConfigIni.h"

namespace tms {

// Shared by the watch and its thread, so that a thread left to finish an attach after
// the watch is gone still has what it uses. The caller's objects (settings, log, bill
// probe) are used only while `stopping` is false, under `mutex` or with `calling` set.
struct TStatusWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool calling = false;   // the bill probe or the names lookup runs (outside the lock)
    bool finished = false;  // the thread has left its loop
    TConfigFile* config;
    Log log;
    QueueProbe billProbe;
    QueueLookup lookup;
    std::chrono::milliseconds interval;
    uint64_t namesGeneration = 0;  // the settings the names' lines were last told for
    bool namesTold = false;
    std::vector<std::string> namesLines;  // as last told
    bool reportedUp;                      // the database state the log last told
    Snapshot snapshot;

    std::mutex targetMutex;
    db::ConnectTarget target;
    db::Database database{[this] {
                              std::lock_guard l(targetMutex);
                              return target;
                          },
                          [] { return size_t{1}; }};

    State(TConfigFile& c, bool upAtStart, Log l, QueueProbe p, std::chrono::milliseconds i,
          QueueLookup n)
        : config(&c),
          log(std::move(l)),
          billProbe(std::move(p)),
          lookup(n),
          interval(i),
          reportedUp(upAtStart) {}

    void run();
    // Looks the printer names up and logs what is new of them. With `calling` set.
    std::vector<NamedPrinter> checkNames();
};

std::vector<NamedPrinter> TStatusWatch::State::checkNames() {
    uint64_t generation = config->file().generation();
    std::vector<NamedPrinter> names = checkPrinterNames(*config, lookup);
    if (namesTold && generation == namesGeneration) return names;
    if (!allKnown(names)) return names;  // told once the spooler answers for all
    std::vector<std::string> lines = printerNameLines(names, config->Telas());
    if (log)
        for (const auto& l : lines)
            if (std::find(namesLines.begin(), namesLines.end(), l) == namesLines.end()) log(l);
    namesLines = std::move(lines);
    namesGeneration = generation;
    namesTold = true;
    return names;
}

void TStatusWatch::State::run() {
    for (;;) {
        std::string shownTarget, billQueue;
        {
            std::lock_guard l(mutex);
            if (stopping) break;
            ProfileFile::Pin pin(config->file());
            auto& c = config->ConexaoLocal();
            db::ConnectTarget t{c.Ip(), c.Porta(), c.Caminho(), c.Usuario(), c.Senha()};
            shownTarget = t.host + "/" + std::to_string(t.port) + ":" + t.path;
            billQueue = trim(config->Restaurante().impressoraPrevia());
            std::lock_guard lt(targetMutex);
            target = std::move(t);
        }
        bool up = false;
        std::string error;
        try {
            database.query("select 1 from rdb$database");
            up = true;
        } catch (const std::exception& e) {
            error = joinLines(e.what());
            if (error.empty()) error = "erro desconhecido";
        }
        std::string billTrouble;
        bool billKnown = false;
        {
            std::lock_guard l(mutex);
            if (stopping) break;
            calling = (billProbe && !billQueue.empty()) || lookup.spooler != nullptr;
        }
        std::vector<NamedPrinter> names;
        if (calling && lookup.spooler) names = checkNames();
        if (calling && billProbe && !billQueue.empty()) {
            try {
                QueueState q = billProbe(billQueue);
                if (!q.exists || q.stopped || !q.accepting || !q.reason.empty())
                    billTrouble = q.reason.empty() ? "fila parada no CUPS" : q.reason;
            } catch (const std::exception&) {
                billTrouble = "serviço de impressão parado";
            }
            billKnown = true;
        }
        if (calling) {
            std::lock_guard l(mutex);
            calling = false;
            changed.notify_all();
        }
        std::unique_lock l(mutex);
        if (stopping) break;
        snapshot.databaseKnown = true;
        snapshot.databaseUp = up;
        snapshot.databaseError = error;
        snapshot.billQueue = billQueue;
        snapshot.billTrouble = billTrouble;
        snapshot.billKnown = billKnown;
        snapshot.names = std::move(names);
        if (up != reportedUp && log) {
            log(up ? "Conexão com o banco de dados " + shownTarget + " restabelecida"
                   : "Conexão com o banco de dados " + shownTarget +
                         " perdida: " + databaseProblemText(error));
        }
        reportedUp = up;
        changed.wait_for(l, interval, [this] { return stopping; });
        if (stopping) break;
    }
    std::lock_guard l(mutex);
    finished = true;
    changed.notify_all();
}

TStatusWatch::TStatusWatch(TConfigFile& config, bool databaseUpAtStart, Log log,
                           QueueProbe billProbe, std::chrono::milliseconds interval,
                           QueueLookup names)
    : state_(std::make_shared<State>(config, databaseUpAtStart, std::move(log),
                                     std::move(billProbe), interval, names)) {
    std::thread([s = state_] { s->run(); }).detach();
}

TStatusWatch::~TStatusWatch() {
    std::unique_lock l(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    // The caller's bill probe must be done before its objects go; a database round
    // trip usually ends within moments too, so the thread is given that long.
    state_->changed.wait(l, [this] { return !state_->calling; });
    state_->changed.wait_for(l, std::chrono::milliseconds(500),
                             [this] { return state_->finished; });
}

TStatusWatch::Snapshot TStatusWatch::snapshot() const {
    std::lock_guard l(state_->mutex);
    return state_->snapshot;
}

}  // namespace tms
