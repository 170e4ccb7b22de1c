#pragma once
// The ticket journal: a record log (tickets/RecordLog.h) of the tickets, their
// confirmations, the spooler jobs that carry them and their ends, each record
//   "TKJ1" | type (1 byte) | ticket number (8, little endian) | payload size (4) |
//   payload (JSON text) | CRC-32 of everything after the magic (4)
// A record cut short by a crash is ignored; a damaged one is skipped with a log line
// and a copy of the damaged file beside the journal. The file is rewritten with only
// the open tickets at opening and when the record log's rule says it pays. Safe to
// share between threads.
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

#include "tickets/KitchenTicket.h"
#include "tickets/RecordLog.h"

namespace tms {

class TicketJournal {
  public:
    using Log = std::function<void(const std::string&)>;
    // Appended bytes past which a rewrite may pay (the record log's one rule).
    static constexpr uint64_t kCompactAfter = RecordLog::kCompactAfter;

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
    void read(const RecordLog::Record& r);
    uint64_t append(const std::vector<KitchenTicket>& tickets, std::vector<uint64_t>& seqs);
    void flushWhenAsked();
    std::string liveRecords() const;

    std::filesystem::path path_;
    Log log_;
    mutable std::mutex mutex_;
    std::vector<Entry> recovered_;
    std::map<uint64_t, Live> live_;  // tickets written and not ended
    uint64_t nextSeq_ = 1;
    uint64_t liveBytes_ = 0;  // the size of the open tickets' records
    // After the members that reading it fills.
    RecordLog records_;
    // The flushes that addAhead asks for run on a thread of their own.
    std::thread flusher_;
    std::condition_variable flushAsked_;
    bool flushWanted_ = false, closing_ = false;
};

}  // namespace tms
