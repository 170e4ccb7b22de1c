#pragma once
// The durable ticket queue: kitchen tickets are written to a journal on disk before
// the order is answered, and one printing thread sends them to their destination (the
// router says which, per queue name) afterwards and follows each job until the printer
// has it; only then does the ticket leave the journal. It only schedules: which ticket
// goes where next, retries and pacing; PrinterHealth decides up, down and failover. So a waiter
// never waits for the spooler, and a ticket survives a stopped spooler, a printer switched off, a
// crash or a kill.
//
// Tickets of one print queue go in the order they came, at most kInFlight of them in
// the spooler at a time (kInFlightQuick at a queue that prints as fast as it is given
// them): the rest wait here, where the age limit, the retries and the failover apply.
// A printer whose job does not complete within the time limit, or whose queue is
// stopped, rejects jobs or is missing, is down: one log line says so (and one when it
// is back); its tickets go to its backup queue, if it has one (the stuck job is
// cancelled first, so it can never print twice), else they wait. A job canceled by a
// person in the spooler is respected: ended with a log line. A ticket older than the
// age limit is dropped with a log line.
// Taking orders comes first: while tickets keep arriving (less than kQuiet apart),
// they go one per kPace (about what one kitchen printer prints); after kQuiet without
// a new one, or once the oldest has waited kPacedAtMost, as fast as the printers take
// them. Other printing (the bill) goes in turn with its own queue's tickets only.
// Safe to share between threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tickets/Destination.h"
#include "tickets/DestinationRouter.h"
#include "tickets/KitchenTicket.h"
#include "tickets/PrinterHealth.h"
#include "tickets/TicketJournal.h"

namespace tms {

// One printer as the queue sees it, for the status window, the status page and the
// metrics: a plain copy, taken under the queue's lock.
struct PrinterStatus {
    int number = 0;     // the printer number of the settings (1 to 3), 0 for another queue
    std::string queue;  // the queue name as the settings spell it
    bool up = true;
    std::string reason;         // while down: why, in a waiter's words ("sem papel", ...)
    int64_t sinceMs = 0;        // while down: since when (milliseconds since the epoch)
    std::string backup;         // its backup queue ("" none)
    bool failover = false;      // down, and its tickets go to the backup
    size_t waiting = 0;         // its tickets not yet printed (in the spooler included)
    int64_t oldestMs = 0;       // creation time of the oldest of them, 0 when none
    size_t inSpooler = 0;       // of those, jobs now in the spooler
    uint64_t printed = 0;       // tickets completed on it since the start
    uint64_t failed = 0;        // refused, aborted or timed-out attempts since the start
    int64_t lastPrintedMs = 0;  // when its last ticket completed, 0 never
    uint64_t failovers = 0;     // times its tickets began to go to its backup since the start
};

class TicketQueue {
  public:
    static constexpr std::chrono::milliseconds kQuiet{20}, kPace{500}, kPacedAtMost{5000};
    // Jobs per queue in the spooler at a time: one printing and one ready behind it,
    // so the printer never waits for our next submission, and a printer that dies
    // holds two tickets in the spooler until its time limit (then taken back).
    static constexpr size_t kInFlight = 2;
    // A spooler's queue whose last job was done within kQuickJob of its send (one that
    // hands jobs on as fast as it gets them) holds kInFlightQuick: two would leave it
    // idle between our looks, and one that gets stuck has few behind it, all of them
    // sent moments before.
    static constexpr size_t kInFlightQuick = 6;
    static constexpr std::chrono::milliseconds kQuickJob{100};
    // How often a job in the spooler is looked at (a ticket leaves the journal, and
    // the next one of its queue goes, only once its job is seen completed), and after
    // how long its queue is asked too.
    // While orders keep arriving, jobs are looked at less often, so the waiters' calls
    // keep the machine (the printing is paced then anyway).
    static constexpr std::chrono::milliseconds kFollow{20}, kFollowBusy{250}, kAskQueueAfter{1000};
    // A job just sent is looked at again after kFollowFirst, then twice as long each
    // time up to those: a spooler that prints at once is seen done at once (the next
    // ticket goes then), a slow printer costs a few looks more.
    static constexpr std::chrono::milliseconds kFollowFirst{3};
    static constexpr int kDefaultValidade = 30, kDefaultPrintSeconds = 15;

    struct Services {
        // Where each queue's tickets go and are followed (called on the printing thread
        // only). A queue without a destination: its tickets end at once.
        DestinationRouter router;
        std::function<void(const std::string&)> log;
        // The limit of a ticket's age, in minutes (read at every check; not positive:
        // the default, with a log line).
        std::function<int()> validadeMinutes;
        // Whether the order of a ticket journaled ahead of its commit is stored (asked
        // after a crash, by settle); throws when that cannot be told yet. Without it
        // such a ticket prints.
        std::function<bool(const KitchenTicket&)> stored;
        // The backup queue of a queue, "" for none (read at every use; may be empty).
        std::function<std::string(const std::string&)> backupOf;
        // Seconds a job may take to complete before its printer is down (read at
        // every use; may be empty: kDefaultPrintSeconds).
        std::function<int()> printSeconds;
        // The queues of the printer numbers 1, 2, 3... ("" unset), for the status.
        std::function<std::vector<std::string>()> printers;
        // The kitchen screens (may be null): each ticket is shown there once journaled.
        TicketScreens* screens = nullptr;
    };

    // Opens the journal in the folder and starts the printing thread, which resumes
    // the tickets found there: each is first looked for in the spooler by its mark
    // (a job completed ends it, one still waiting is followed, a job whose number the
    // journal recorded is followed as before), and only a ticket with none is sent.
    // Until the spooler answers that, those tickets (and the later ones of their
    // queues) wait. Throws FileError when the journal cannot be
    // opened.
    TicketQueue(const std::filesystem::path& folder, Services services);
    // Stops without waiting for the queue to drain (what is left stays in the journal).
    ~TicketQueue();
    TicketQueue(const TicketQueue&) = delete;
    TicketQueue& operator=(const TicketQueue&) = delete;

    // How soon the spooler is asked again when it could not say, at start, which
    // tickets it already has.
    static constexpr std::chrono::seconds kLookupRetry{2};
    // How soon the database is asked again when it could not say, after a crash,
    // whether a ticket's order is stored.
    static constexpr std::chrono::seconds kSettleRetry{1};
    // How soon a station's queue is asked again while the spooler has never said whether
    // it is a printer (its tickets wait on the screens meanwhile).
    static constexpr std::chrono::seconds kUndecidedRetry{2};

    // The file beside the journal that keeps the printers found down, for the next start.
    static constexpr const char* kHealthFile = "Impressoras.estado";
    // The folder of the journal next to the executable.
    static std::filesystem::path defaultFolder();

    // Journals the tickets (on disk on return) and hands them to the printing thread.
    // Tickets without createdMs get the current time. Throws FileError when the
    // journal cannot be written (nothing is then queued).
    void enqueue(std::vector<KitchenTicket> tickets);
    // The same in two steps around storing an order, so that the disk flush runs
    // while the order is stored: prepare journals the tickets (each with the order's
    // lines) before; confirm, after the commit, waits for the flush and queues them;
    // cancel, when the order is not stored, ends them. A crash in between leaves them
    // to print at the next start only if their order's lines are stored.
    struct Prepared {
        TicketJournal::Batch batch;
        std::vector<KitchenTicket> tickets;
    };
    // Throws FileError (nothing is then journaled).
    Prepared prepare(std::vector<KitchenTicket> tickets);
    // When the journal cannot flush them, they print all the same, from memory, with
    // a log line (their order is stored: they must reach the kitchen).
    void confirm(Prepared prepared);
    void cancel(const Prepared& prepared);
    // Decides the tickets found at the start that were journaled ahead of an order's
    // commit, from the database alone: those whose lines are stored go to the screens
    // at once and print, the others end with a log line.
    // Called before the first order after a start is stored, so a waiter's resend of
    // an order that a crash cut short can never be taken for it (it would carry the
    // same lines); the printing thread calls it too. Cheap once done. Throws when the
    // database cannot tell yet (nothing is then decided).
    void settle();
    // Runs the job on the printing thread once the tickets of `queue` that came before
    // it are in the spooler (other queues' tickets do not hold it), and returns its
    // result or rethrows its exception. Throws AppError when it has not run within
    // `limit` (it then never runs).
    void runInTurn(const std::string& queue, std::function<void()> job,
                   std::chrono::milliseconds limit);
    // From now on runInTurn fails at once, and callers waiting in it stop waiting
    // (a job already running finishes on the printing thread). For a stop: bills do
    // not hold it. Not undone.
    void closeTurns();
    // Waits up to `drain` for the waiting tickets to print, then stops the thread
    // (within a spooler request's time limit more); the rest stays in the journal for
    // the next start. Idempotent.
    void stop(std::chrono::milliseconds drain);

    struct QueueWaiting {
        std::string printer;  // the queue name as the first waiting ticket spells it
        size_t waiting = 0;
        int64_t oldestMs = 0;
    };
    struct Status {
        size_t waiting = 0;
        int64_t oldestMs = 0;              // creation time of the oldest waiting ticket
        std::vector<QueueWaiting> queues;  // per print queue (names apart from case)
    };
    Status status() const;
    // The journal file (its folder and name).
    const std::filesystem::path& journalFile() const { return journal_.file(); }
    // Every configured printer number, then any other queue that has had tickets.
    std::vector<PrinterStatus> printerStatus() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint64_t seq;
        KitchenTicket ticket;
        std::string queueKey;  // queue name without regard to case
        Clock::time_point nextTry;
        int failures = 0;
        int32_t job = 0;       // its job at its destination, 0 none
        std::string jobQueue;  // the queue that job went to
        Clock::time_point sentAt;
        bool held = false;   // its queue failed while it waited (logged when it prints)
        bool shown = false;  // kept by the screens (or they need not see it)
        // Found in the journal at start: its jobs are looked for by its mark before it
        // is sent or followed (it may have been sent just before a crash, with no job
        // recorded).
        bool lookup = false;
        // Its sending failed, but its destination may have taken it all the same (a busy
        // spooler that loses its answer): looked for by its mark before it goes again.
        bool lostAnswer = false;
        bool spooled = false;  // its job waits in its destination's queue (keepsQueue)
    };
    struct Job {
        uint64_t order;  // the journal number it follows
        std::string queueKey;
        std::function<void()> work;
        std::shared_ptr<std::promise<void>> done;
        std::shared_ptr<std::atomic<bool>> abandoned;
    };
    // A job at a destination, as a look found it.
    struct Look {
        uint64_t seq;
        int32_t job;
        std::string jobQueue;
        Clock::time_point sentAt;
        std::optional<JobState> state;    // none: not asked, or no answer
        std::optional<QueueState> queue;  // asked once the job is not done at once
        bool unanswered = false;          // its destination did not answer
    };
    // What a look decided, carried out once the lock is released.
    struct Outcome {
        std::vector<std::string> lines;
        std::vector<uint64_t> ended;
        std::vector<std::pair<uint64_t, int32_t>> takeBack;  // stuck jobs to cancel
        std::optional<std::string> health;  // the printers' states to keep, when changed
    };
    // A ticket about to be sent, copied out of the lock, with those of its queue likely
    // sent after it (kAhead at most: its destination may prepare them meanwhile).
    struct Sending {
        uint64_t seq;
        KitchenTicket ticket;
        bool shown;
        std::string target, divertedFrom;
        std::vector<KitchenTicket> next;
    };
    static constexpr size_t kAhead = 3;

    void run();
    void runJob(std::unique_lock<std::mutex>& lock, std::deque<Job>::iterator ready);
    Clock::time_point wakeTime(Clock::time_point now, Clock::time_point wakeAt,
                               std::chrono::milliseconds followEvery) const;
    void add(uint64_t seq, KitchenTicket ticket, std::optional<TicketJournal::JobRef> job = {},
             bool shown = false);
    // Hands the ticket to the screens; false (with a log line) when they could not keep it.
    bool offer(uint64_t seq, const KitchenTicket& ticket);
    void hand(const std::vector<uint64_t>& seqs, std::vector<KitchenTicket> tickets);
    static void stamp(std::vector<KitchenTicket>& tickets);
    int ageLimit(std::vector<std::string>& lines);
    void dropExpired(std::unique_lock<std::mutex>& lock);

    // follow: looks at every job at its destination; completed tickets end, stuck
    // ones mark their printer down (and go to its backup).
    void follow(std::unique_lock<std::mutex>& lock);
    void lookAt(std::vector<Look>& looks, Clock::time_point stopAt);
    void settleLook(const Look& look, Outcome& out);
    void settleWaiting(const Look& look, Pending& p, Outcome& out);
    void takeBackQueues(Outcome& out);
    void noteChanges(const std::vector<PrinterHealth::Change>& changes, Outcome& out);
    void noteHeldPrinted(Outcome& out);
    void carryOut(std::unique_lock<std::mutex>& lock, Outcome& out);
    bool takeBackJob(uint64_t seq, int32_t job);

    void lookUp(std::unique_lock<std::mutex>& lock);
    void lookUpFailed(const std::set<std::string>& printers, const std::string& error,
                      Outcome& out);
    void matchMarks(const std::vector<MarkedJob>& found, Outcome& out,
                    std::vector<std::pair<uint64_t, TicketJournal::JobRef>>& records,
                    std::vector<std::pair<std::string, int32_t>>& extra);
    void endFound(const Pending& p, const std::string& printedOn, bool lostAnswer, Outcome& out);
    std::vector<MarkedJob> markedJobs();
    static std::string markOf(const Pending& p);

    // sendNext: sends the first ticket that may go now; false when none may (wakeAt
    // then says when one may). Called with mutex_ held.
    bool sendNext(std::unique_lock<std::mutex>& lock, Clock::time_point& wakeAt);
    // Where the first waiting ticket of a queue goes now, or nothing when it waits.
    std::optional<Sending> nextFor(Pending& p, const std::map<std::string, size_t>& inSpooler,
                                   Clock::time_point& wakeAt);
    void nameNext(const Pending& p, Sending& s);
    bool paced(Clock::time_point now, Clock::time_point& wakeAt) const;
    bool settleFirst(std::unique_lock<std::mutex>& lock, uint64_t seq);
    bool settleNow(std::unique_lock<std::mutex>& lock);
    void send(std::unique_lock<std::mutex>& lock, Sending s);
    static std::optional<QueueState> stateOf(Destination* d, const std::string& queue);
    void sendFailed(Pending& p, const Sending& s, const std::string& error,
                    const std::optional<QueueState>& q, Outcome& out);

    Destination* destinationOf(const std::string& queue) const;
    std::chrono::seconds printLimit() const;
    void endTickets(const std::vector<uint64_t>& seqs);
    void logAll(const std::vector<std::string>& lines);
    // Keeps the printers that are down beside the journal, so a start knows them.
    void keepHealth(const std::optional<std::string>& text);
    void logError(const std::string& line);
    std::deque<Pending>::iterator find(uint64_t seq);

    Services services_;
    TicketJournal journal_;
    std::mutex settling_;                 // one settle at a time, never under mutex_
    std::atomic<bool> unsettled_{false};  // tickets of settle's kind are left
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;  // by journal number
    std::deque<Job> jobs_;
    PrinterHealth health_;                           // under mutex_
    std::map<std::string, std::string> queueNames_;  // every queue seen, by key: its name
    std::set<std::string> shownOnly_;                // queues routed to no printer, by key
    std::set<std::string> quick_;  // queues whose last job was done within kQuickJob, by key
    std::map<std::string, std::string> heldTables_;  // by key: tables printed after a wait
    uint64_t lastSeq_ = 0;
    Clock::time_point lastArrival_, lastPrint_, lastExpiryCheck_, lastFollow_;
    std::chrono::milliseconds followStep_ = kFollowBusy;  // the look after the last one
    Clock::time_point nextLookup_;     // when the tickets found at start are looked up (again)
    Clock::time_point nextSettle_;     // when settle is tried again (the database could not tell)
    Clock::time_point sleepingUntil_;  // when the waiting thread wakes by itself; {} at work
    int lastBadValidade_ = 1;          // the last not positive limit logged
    bool stopping_ = false;
    std::atomic<bool> turnsClosed_{false};
    Clock::time_point drainUntil_;
    std::thread thread_;
};

}  // namespace tms
