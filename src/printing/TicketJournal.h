#pragma once
// The ticket journal: one append-only file of checksummed records (a ticket, its
// confirmation, the spooler job that carries it, or its end). Each record is
//   "TKJ1" | type (1 byte) | ticket number (8, little endian) | payload size (4) |
//   payload (JSON text) | CRC-32 of everything after the magic (4)
// A record cut short by a crash is ignored when the file is read; a damaged record
// (stray or flipped bytes) is skipped and reading resumes at the next record's
// start, with a log line and a copy of the damaged file beside the journal. The file
// is rewritten with only the open tickets when it grows past a size. Safe to share
// between threads.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Platform.h"
#include "tickets/KitchenTicket.h"

namespace tms {

class TicketJournal {
  public:
    using Log = std::function<void(const std::string&)>;
    // The file is rewritten once this many bytes were appended since the last
    // rewrite and they are more than the open tickets' own records.
    static constexpr uint64_t kCompactAfter = 1u << 20;

    // Opens the journal in the folder (created when missing), keeps the tickets not
    // yet ended and rewrites the file with only those. What was skipped as damaged
    // goes to `log` (may be empty). Throws FileError.
    explicit TicketJournal(const std::filesystem::path& folder, Log log = {});
    ~TicketJournal();
    TicketJournal(const TicketJournal&) = delete;
    TicketJournal& operator=(const TicketJournal&) = delete;

    // The spooler job that carries a ticket: its queue and the spooler's job number.
    struct JobRef {
        std::string queue;
        int32_t id = 0;
    };
    struct Entry {
        uint64_t seq;
        KitchenTicket ticket;
        std::optional<JobRef> job;  // the last job recorded for it, if any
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
    // Records the spooler job that now carries the ticket (a later start looks it up
    // instead of printing the ticket again; id 0: its job was taken back, and it is
    // sent again). In the system's cache on return, which a
    // crash of the process does not lose; on disk with the next flush (a power cut
    // before it may print the ticket twice). Throws FileError.
    void job(uint64_t seq, const JobRef& job);
    // Records that the tickets are done (printed or dropped), on disk on return, with
    // one flush. Throws FileError; the tickets then stay open.
    void end(const std::vector<uint64_t>& seqs);
    void end(uint64_t seq) { end(std::vector<uint64_t>{seq}); }
    const std::filesystem::path& file() const { return path_; }
    // The number of tickets written and not ended.
    size_t open() const;

    // The record bytes of a ticket (exposed for tests that damage a record).
    static std::string record(uint64_t seq, const KitchenTicket& ticket);

  private:
    struct Live {
        std::string ticket;  // its record
        bool ahead = false;  // written with its order's lines, before the order was stored
        bool confirmed = false;
        std::string job;  // the record of its last job, if any
    };
    void read(std::string bytes);
    void write(const std::string& bytes);
    uint64_t append(const std::vector<KitchenTicket>& tickets, std::vector<uint64_t>& seqs);
    void syncUpTo(uint64_t written, std::unique_lock<std::mutex>& lock);
    void flushWhenAsked();
    std::string liveRecords() const;
    void compact(std::unique_lock<std::mutex>& lock);

    std::filesystem::path path_;
    Log log_;
    mutable std::mutex mutex_;
    std::condition_variable synced_;
    std::unique_ptr<AppendOnlyFile> file_;
    std::vector<Entry> recovered_;
    std::map<uint64_t, Live> live_;  // tickets written and not ended
    uint64_t nextSeq_ = 1;
    uint64_t written_ = 0, durable_ = 0;  // bytes ever appended / known on disk
    uint64_t sinceRewrite_ = 0;           // bytes appended since the file was last rewritten
    uint64_t liveBytes_ = 0;              // the size of the open tickets' records
    bool syncing_ = false;
    // The flushes that addAhead asks for run on a thread of their own.
    std::thread flusher_;
    std::condition_variable flushAsked_;
    bool flushWanted_ = false, closing_ = false;
};

}  // namespace tms
