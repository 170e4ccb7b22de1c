#pragma once
// What the status window shows that costs a round trip, followed off the window
// thread: whether the database answers (and Firebird's reason when it does not) and
// the state of the bill printer's queue. A thread of its own asks every `interval`;
// the window only reads the last answers. The log is told when the database is lost
// (with the reason in Portuguese and the setting to check) and when it is back. The database is
// asked on a connection of the watch's own, so the calls' connections are never held by it. Safe to
// share between threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tickets/Destination.h"
#include "tickets/PrinterNames.h"

namespace tms {

class TConfigFile;

class TStatusWatch {
  public:
    // The spooler's view of a queue; throws when that cannot be told now.
    using QueueProbe = std::function<QueueState(const std::string& queue)>;
    using Log = std::function<void(const std::string& line)>;

    struct Snapshot {
        bool databaseKnown = false;  // asked at least once
        bool databaseUp = false;
        std::string databaseError;  // Firebird's text, one line; empty when up
        std::string billQueue;      // ImpressoraPrevia as the settings spell it
        // The bill printer's trouble in a waiter's words; empty: prints (or none set,
        // or not asked yet: see billKnown).
        std::string billTrouble;
        bool billKnown = false;
        // The printer names of the settings and what each reaches (with a lookup).
        std::vector<NamedPrinter> names;
    };

    // databaseUpAtStart: what the start-up test found (a change from it is logged: the
    // database lost, once, and back, once). billProbe may be empty (the bill printer is
    // then not asked). names: where the printer names are looked up (without a spooler,
    // they are not); a name that reaches nothing, or a printer that only screens show, is
    // logged once the spooler has answered for every name, and again after a change of
    // the settings that brings a new such line. The first round runs at once.
    TStatusWatch(TConfigFile& config, bool databaseUpAtStart, Log log, QueueProbe billProbe,
                 std::chrono::milliseconds interval = std::chrono::seconds(2),
                 QueueLookup names = {});
    // Returns at once unless a bill probe is running (a few seconds at most): a database
    // attach that hangs (a host that does not answer) is left to finish on its own, and
    // nothing of the caller's is used after this returns.
    ~TStatusWatch();
    TStatusWatch(const TStatusWatch&) = delete;
    TStatusWatch& operator=(const TStatusWatch&) = delete;

    Snapshot snapshot() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tms
