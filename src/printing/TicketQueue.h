#pragma once
// The durable ticket queue: kitchen tickets are written to a journal on disk before
// the order is answered, and one printing thread prints them afterwards, so a waiter
// never waits for the spooler and a ticket survives a stopped spooler, a crash or a
// kill. Tickets of one print queue print in the order they came; a queue that fails
// is retried with a growing pause (2 s up to 30 s) and holds back only its own
// tickets; a ticket older than the limit is dropped with a log line. Other printing
// (the bill) runs on the same thread, in turn with the tickets.
// Taking orders comes first: while tickets keep arriving (less than kQuiet apart),
// they print one per kPace (about what one kitchen printer prints); after
// kQuiet without a new one, or once the oldest has waited kPacedAtMost, as fast as
// the spooler takes them. Safe to share between threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Platform.h"
#include "printing/TicketLine.h"

namespace tms {

// The journal: one append-only file of checksummed records (a ticket, its
// confirmation, or its end). A record cut short by a crash, and anything after it, is
// ignored when the file is read. Safe to share between threads.
class TicketJournal {
  public:
    // Opens the journal in the folder (created when missing), keeps the tickets not
    // yet ended and rewrites the file with only those. Throws FileError.
    explicit TicketJournal(const std::filesystem::path& folder);
    ~TicketJournal();
    TicketJournal(const TicketJournal&) = delete;
    TicketJournal& operator=(const TicketJournal&) = delete;

    struct Entry {
        uint64_t seq;
        KitchenTicket ticket;
    };
    // The tickets found at opening, in journal order.
    std::vector<Entry> takeRecovered();
    // Writes the tickets and returns once they are on disk (callers at the same time
    // share one disk flush); answers their numbers in order. Throws FileError.
    std::vector<uint64_t> add(const std::vector<KitchenTicket>& tickets);
    // Tickets written ahead of their order's commit, with the order's lines: their
    // flush starts at once and runs while the order is stored.
    struct Batch {
        std::vector<uint64_t> seqs;
        uint64_t upTo = 0;  // the journal's bytes up to their end
    };
    // Writes the tickets and starts their flush. Throws FileError.
    Batch addAhead(const std::vector<KitchenTicket>& tickets);
    // Their order is stored: returns once they are on disk, and records that they
    // are confirmed (that record goes to disk with the next flush). Throws FileError.
    void confirm(const Batch& batch);
    // Records that the ticket is done (printed or dropped), on disk on return.
    void end(uint64_t seq);
    const std::filesystem::path& file() const { return path_; }

    // The record bytes of a ticket (exposed for tests that cut a record short).
    static std::string record(uint64_t seq, const KitchenTicket& ticket);

  private:
    void write(const std::string& bytes);
    uint64_t append(const std::vector<KitchenTicket>& tickets, std::vector<uint64_t>& seqs);
    void syncUpTo(uint64_t written, std::unique_lock<std::mutex>& lock);
    void flushWhenAsked();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable synced_;
    std::unique_ptr<AppendOnlyFile> file_;
    std::vector<Entry> recovered_;
    uint64_t nextSeq_ = 1;
    uint64_t live_ = 0;                   // tickets written and not ended
    uint64_t written_ = 0, durable_ = 0;  // bytes ever appended / known on disk
    uint64_t sinceTruncate_ = 0;
    bool syncing_ = false;
    // The flushes that addAhead asks for run on a thread of their own.
    std::thread flusher_;
    std::condition_variable flushAsked_;
    bool flushWanted_ = false, closing_ = false;
};

class TicketQueue {
  public:
    static constexpr std::chrono::milliseconds kQuiet{20}, kPace{500}, kPacedAtMost{60000};

    struct Services {
        // Renders and submits one ticket; throws with the message to log when the
        // spooler does not accept it. Called on the printing thread only.
        std::function<void(const KitchenTicket&)> print;
        std::function<void(const std::string&)> log;
        // The limit of a ticket's age, in minutes (read at every check).
        std::function<int()> validadeMinutes;
        // Whether the order of a ticket journaled ahead of its commit is stored (asked
        // after a crash, before it prints); throws when that cannot be told yet.
        // Without it such a ticket prints.
        std::function<bool(const KitchenTicket&)> stored;
    };

    // Opens the journal in the folder and starts the printing thread, which resumes
    // the tickets found there. Throws FileError when the journal cannot be opened.
    TicketQueue(const std::filesystem::path& folder, Services services);
    // Stops without waiting for the queue to drain (what is left stays in the journal).
    ~TicketQueue();
    TicketQueue(const TicketQueue&) = delete;
    TicketQueue& operator=(const TicketQueue&) = delete;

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
    // Throws FileError when the tickets cannot be made durable (nothing is then queued).
    void confirm(Prepared prepared);
    void cancel(const Prepared& prepared);
    // Runs the job on the printing thread after the tickets that are ready before it,
    // and returns its result or rethrows its exception.
    void runInTurn(std::function<void()> job);
    // Waits up to `drain` for the waiting tickets to print, then stops the thread;
    // the rest stays in the journal for the next start. Idempotent.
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

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint64_t seq;
        KitchenTicket ticket;
        std::string queueKey;  // queue name without regard to case
        Clock::time_point nextTry;
        int failures = 0;
        bool logged = false;  // its failure is in the log
    };
    struct Job {
        uint64_t order;  // the journal number it follows
        std::function<void()> work;
        std::promise<void> done;
    };
    void run();
    void add(uint64_t seq, KitchenTicket ticket);
    void hand(const std::vector<uint64_t>& seqs, std::vector<KitchenTicket> tickets);
    static void stamp(std::vector<KitchenTicket>& tickets);
    void dropExpired(std::unique_lock<std::mutex>& lock);

    Services services_;
    TicketJournal journal_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;  // by journal number
    std::deque<Job> jobs_;
    uint64_t lastSeq_ = 0;
    Clock::time_point lastArrival_, lastPrint_, lastExpiryCheck_;
    Clock::time_point sleepingUntil_;  // when the waiting thread wakes by itself; {} at work
    bool stopping_ = false;
    Clock::time_point drainUntil_;
    std::thread thread_;
};

}  // namespace tms
