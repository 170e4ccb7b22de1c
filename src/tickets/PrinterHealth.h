#pragma once
// The health of the printers as the ticket queue finds it, the one place that decides
// it: per queue, up or down, why and since when; when a printer that is down is tried
// again with a ticket of its own (the one backoff); whether its backup may take its
// tickets now (a backup that is down is tried again on its own too, so it is never
// left down for good); and what was printed, failed and diverted where. It only
// records and decides: texts are made where they are shown. Reads the clocks it is
// given, so it can be driven by a test. Not safe to share: its owner serialises.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tms {

class PrinterHealth {
  public:
    using Clock = std::chrono::steady_clock;
    struct Clocks {
        std::function<Clock::time_point()> now;  // for the timers
        std::function<int64_t()> wallMs;         // for "since when" (ms since the epoch)
    };
    static Clocks systemClocks();

    // Why a printer is down.
    enum class Fault {
        Said,         // its destination said why (`words`: "sem papel", "fila inexistente"...)
        Unreachable,  // its destination does not answer (the spooler is stopped)
        NoAnswer,     // a job did not complete within the time limit, nothing said why
        JobFailed,    // a job was aborted or lost on the way
    };
    struct Reason {
        Fault fault = Fault::Said;
        std::string words;  // for Said
        bool operator==(const Reason&) const = default;
    };
    // A printer went down or came up: one log line each.
    struct Change {
        std::string printer;  // as first named
        bool down = false;
        Reason reason;        // down: why; up: why it was down
        int64_t sinceMs = 0;  // since when it was down
        std::string backup;   // down: the backup its tickets go to, "" when they wait
        std::string detail;   // down: the other side's own words, may be empty
    };
    // One printer, a plain copy.
    struct State {
        std::string name;
        bool down = false;
        Reason reason;
        int64_t sinceMs = 0;
        std::optional<Clock::time_point> retryAt;  // while down: when it is tried again
        int tries = 0;                             // tries since it went down
        uint64_t printed = 0, failed = 0, failovers = 0;
        int64_t lastPrintedMs = 0;
        bool diverting = false;  // this outage has sent tickets to the backup
    };

    // The pause before the n-th try again (n from 0): 2 s doubling up to 30 s.
    static std::chrono::seconds backoff(int n);
    // A printer that is down and has a usable backup is tried again only every
    // kProbeEvery time limits (its tickets go to the backup meanwhile); a printer
    // switched off and on says nothing until a job goes to it.
    static constexpr int kProbeEvery = 3;

    // backupOf: the backup queue of a queue, "" none (read at every use). printLimit:
    // how long a job may take before its printer is down.
    PrinterHealth(Clocks clocks, std::function<std::string(const std::string&)> backupOf,
                  std::function<std::chrono::seconds()> printLimit);

    // A job on `queue` failed, was refused or is stuck: down (a change in `out` when it
    // was up or the reason is new); counted as a failure.
    void failed(const std::string& queue, const Reason& reason, const std::string& detail,
                std::vector<Change>& out);
    // A ticket completed on `queue`: up (a change in `out` when it was down); counted
    // where it printed.
    void printed(const std::string& queue, std::vector<Change>& out);
    // A ticket completed before a restart (found in the spooler): counted there.
    void printedEarlier(const std::string& queue);

    // Where the next ticket of `own` goes now: the backup while `own` is down and not
    // due to be tried again, and the backup is usable; else `own`.
    std::string target(const std::string& own) const;
    // A ticket goes to `queue`, which is down, to try it again: the next try waits
    // (the backoff; kProbeEvery time limits for a printer whose backup is usable).
    void tried(const std::string& queue);
    // The failed job was taken back to go to the backup: its own printer is tried
    // again only after kProbeEvery time limits.
    void probeLater(const std::string& queue);
    // A ticket of `own` went to its backup: a failover, counted once per outage.
    void diverted(const std::string& own);
    // Whether a backup may take tickets now: named, and up or due to be tried again.
    bool usable(const std::string& backup) const;
    bool down(const std::string& queue) const;
    // The earliest time a printer that is down is tried again, none when none waits.
    std::optional<Clock::time_point> nextRetry() const;
    // The backup of a queue, trimmed ("" none).
    std::string backupOf(const std::string& queue) const;

    // The printer's state (a blank one, named `queue`, when never seen).
    State state(const std::string& queue) const;
    // Every printer seen, by queue name without regard to case.
    std::vector<State> all() const;
    // Printers down at the last stop, as they were: down again, with their reason and
    // since when; one with a usable backup is tried again after kProbeEvery time
    // limits (its tickets go to the backup at once), any other at once.
    void restore(const std::vector<State>& states);
    // A queue found to be no printer (only a station's screens show it): no state of it
    // is kept, not even one restored from the last stop. Whether it had one.
    bool forget(const std::string& queue);
    // The printers that are down, as text for a file (a line each); read() gives them
    // back, skipping a line that does not read.
    std::string saved() const;
    static std::vector<State> read(const std::string& text);

  private:
    State& at(const std::string& queue);
    const State* find(const std::string& queue) const;
    bool due(const State& s) const;

    Clocks clocks_;
    std::function<std::string(const std::string&)> backupOf_;
    std::function<std::chrono::seconds()> printLimit_;
    std::map<std::string, State> printers_;  // by queue key
};

}  // namespace tms
