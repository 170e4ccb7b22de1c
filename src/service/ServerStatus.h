#pragma once
// What a headless install shows of itself: the counters the service keeps while it
// runs (ServiceMonitor) and a snapshot of the whole server taken on demand
// (ServerStatus), from which the status page, the health checks and the metrics are
// written.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/StationSpeed.h"

namespace tms {

struct ServiceModules;

// Counters of the running service. Safe to share between threads; counting is a few
// atomic additions (or a short lock for a ticket), so it never slows a call down.
class ServiceMonitor {
  public:
    ServiceMonitor();
    ServiceMonitor(const ServiceMonitor&) = delete;
    ServiceMonitor& operator=(const ServiceMonitor&) = delete;

    // Upper bounds of the request-duration histogram, in seconds.
    static constexpr std::array<double, 12> kDurationBuckets{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

    // One answered HTTP request with its status code and the time the call took.
    void countRequest(unsigned status, std::chrono::nanoseconds took);
    // One order received by the app: stored or failed.
    void countOrder(bool stored);

    // The regional format in force, as shown on the status page (set once at start;
    // until then, the money texts' form is shown).
    void setRegionalFormat(std::string text);

    struct HttpCounts {
        std::map<unsigned, uint64_t> byStatus;
        std::array<uint64_t, kDurationBuckets.size()> buckets{};  // cumulative
        uint64_t count = 0;
        double sumSeconds = 0;
    };
    HttpCounts http() const;
    uint64_t ordersStored() const { return ordersStored_; }
    uint64_t ordersFailed() const { return ordersFailed_; }
    std::chrono::system_clock::time_point startedAt() const { return startedAt_; }
    std::string regionalFormat() const;

  private:
    std::chrono::system_clock::time_point startedAt_;
    std::array<std::atomic<uint64_t>, 600> byStatus_{};  // status codes 0..599
    std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> buckets_{};  // +Inf last
    std::atomic<uint64_t> durationNs_{0};
    std::atomic<uint64_t> ordersStored_{0}, ordersFailed_{0};
    mutable std::mutex mutex_;
    std::string regional_;
};

// One printer number of the settings (1 to 3, and the bill printer as 0) and what is
// known of its queue. The fields marked "not known yet" stay empty until the ticket
// queue follows its printers; the page then shows "—" and the metrics leave them out.
struct PrinterLine {
    int number = 0;     // 1..3; 0: the bill printer (ImpressoraPrevia)
    std::string queue;  // empty: no queue set for this number
    size_t waiting = 0;
    int64_t oldestMs = 0;            // creation time of its oldest waiting ticket; 0: none
    std::optional<size_t> cupsJobs;  // jobs of the queue not yet done in CUPS; none: unknown
    // Not known yet: filled once the ticket queue tracks its printers.
    std::optional<bool> up;            // the printer prints
    std::string state;                 // in Portuguese words, e.g. "imprimindo normalmente"
    std::vector<std::string> reasons;  // e.g. "sem papel"
    std::string backup;                // the backup queue (ReservaImpressoraN)
    std::optional<bool> failover;      // tickets go to the backup now
    std::optional<bool> backupUp;      // the backup prints (not known yet: empty)
    std::string backupReason;          // while the backup is down: why
    // What its name reaches, when the spooler could tell: nothing ("fila inexistente",
    // down from the start), or only a station's screens ("somente tela": no printer,
    // neither up nor down).
    bool missing = false, screensOnly = false;
};

struct ServerStatus {
    std::string version;
    std::chrono::system_clock::time_point startedAt, takenAt;
    std::string localTime;  // takenAt on the machine's clock, "dd/mm/yyyy hh:nn:ss"
    std::string regionalFormat;
    std::string allowList;  // the clients admitted (NetworkGuard::ruleText); empty: not known

    struct Database {
        std::string target;  // host/port:path, never the login
        bool answering = false;
        std::chrono::microseconds queryTime{0};  // the trivial query's round trip
        std::string error;  // why it does not answer, with the setting to check
    } database;
    // What the settings file does not say right, one line each: a missing file, keys
    // whose text is not a valid value (with the value used).
    std::vector<std::string> settings;

    bool hasJournal = false;
    bool journalWritable = false;
    std::string journalFile;

    std::vector<PrinterLine> printers;
    size_t waiting = 0;    // tickets waiting, all queues
    int64_t oldestMs = 0;  // the oldest of them; 0: none
    // Waiting and printed per queue name, for the metrics (a queue may serve several
    // numbers, and a waiting ticket may name a queue no longer in the settings).
    struct QueueCounts {
        size_t waiting = 0;
        std::optional<size_t> cupsJobs;
        struct TicketCounts {
            uint64_t printed = 0;       // completed since start
            uint64_t failures = 0;      // refused, aborted or timed-out attempts
            int64_t lastPrintedMs = 0;  // 0: none since start
        } counts;
        bool printer = true;  // false: only a station's screens show it (no printer counts)
    };
    std::map<std::string, QueueCounts> queues;
    // The failovers since start per queue; none: not known yet (see PrinterLine).
    std::optional<std::map<std::string, uint64_t>> failovers;

    // The kitchen screens' stations ([TELAS]), when there are screens.
    struct Station {
        std::string name;
        std::vector<std::string> sources;
        size_t screens = 0;      // connected now
        size_t open = 0;         // tickets not yet bumped
        int64_t oldestMs = 0;    // the oldest open one; 0: none
        int64_t lastSeenMs = 0;  // when a screen was last seen connected; 0: none since start
        std::vector<std::string> screensOnly;  // its sources the spooler does not have
        // Paper when no screen is watching, and how fast it works (KitchenScreens).
        std::string fallback;
        bool onPaper = false;
        int64_t unwatchedSinceMs = 0;
        StationSpeed::Report today;
        StationSpeed::Histogram speed;  // bumps since the start
    };
    std::vector<Station> stations;
    // The passes ([TELAS_PASSE]): the stations each follows and its cards.
    struct Pass {
        std::string name;
        std::vector<std::string> follows;
        size_t screens = 0, open = 0, ready = 0;  // ready: open, every part bumped
        int64_t oldestMs = 0, lastSeenMs = 0;
    };
    std::vector<Pass> passes;
    bool screensOn = false;  // a key is set ([SERVIDOR_MOBILE] ChaveTelas)

    // The last lines of today's log that are not order documents, secrets masked.
    std::vector<std::string> logTail;
};

// What the checks need: the database answering and the journal writable. Each takes
// at most a database round trip; nothing is changed.
struct Readiness {
    bool databaseUp = false;
    bool journalWritable = false;
    // The names of the failing checks, one per line ("database", "journal"); empty: ready.
    std::string failing() const;
};
Readiness checkReadiness(ServiceModules& modules);

// Takes the snapshot: asks the database a trivial query, the ticket queue what waits,
// CUPS how many jobs each queue holds, and reads the end of today's log.
ServerStatus collectStatus(ServiceModules& modules, const ServiceMonitor& monitor);

// The end of a log text as shown: its last `count` lines that are not order
// documents (JSON), each cut to a readable length, with every secret replaced by
// "***" (the given texts of 3 bytes or more, the token after "Basic ", and the value
// of "senha=", "password:" and the like).
std::vector<std::string> logTail(const std::string& text, size_t count,
                                 const std::vector<std::string>& secrets);

// The Prometheus text (format 0.0.4) of the snapshot and the counters.
std::string metricsText(const ServerStatus& status, const ServiceMonitor& monitor);
// The status page: one HTML document in Portuguese, styles inline, nothing from
// outside, refreshing itself every `refreshSeconds`.
std::string statusPage(const ServerStatus& status, int refreshSeconds = 10);

}  // namespace tms
