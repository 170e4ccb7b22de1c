#pragma once
// Where the ticket queue sends a ticket and follows it until it is done. Each kind of
// destination is one class below the queue: a print queue of the spooler (printing),
// a station that only shows its tickets (display), and so on; the router picks one
// per queue name. The queue knows nothing else of them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "tickets/KitchenTicket.h"

namespace tms {

// Where a job handed to a destination stands.
enum class JobState {
    Waiting,    // pending, held or printing
    Completed,  // the printer has it
    Canceled,   // canceled in the spooler by a person (or by us)
    Aborted,    // the spooler gave up on it
    Gone,       // the spooler does not know it (any more)
    // Sent, but whether it printed is not known (a printer that lost the connection or
    // its power before it confirmed the ticket): it goes again, marked as a reprint.
    Uncertain,
};

// A job that carries a mark (KitchenTicket::mark, given to the job when sent).
struct MarkedJob {
    std::string mark;
    int32_t id = 0;
    JobState state = JobState::Waiting;
    std::string queue;  // the queue it is in
};

// A queue as its destination sees it. `reason` is empty while it can print, else a few
// words a waiter understands, in the destination's own terms ("sem papel", ...).
struct QueueState {
    bool exists = true, stopped = false, accepting = true;
    std::string reason;
    std::string message;  // the other side's own text, when it gives one
};

// Jobs kept by something that prints them (a spooler, a printer): where each stands,
// the state of a queue, taking one back, and those that carry a mark. One that keeps
// no jobs answers Completed, a queue that can print, and no marks. Implementations
// return within a few seconds whatever the other side does, and throw AppError when
// the other side cannot tell now.
class JobKeeper {
  public:
    virtual ~JobKeeper() = default;
    virtual JobState jobState(int32_t /*job*/) { return JobState::Completed; }
    // Where each of the jobs stands, in their order: one request where the other side
    // answers several at once (a look at every job in flight, each turn).
    virtual std::vector<JobState> jobStates(const std::vector<int32_t>& jobs) {
        std::vector<JobState> out;
        for (int32_t job : jobs) out.push_back(jobState(job));
        return out;
    }
    virtual QueueState queueState(const std::string& /*queue*/) { return {}; }
    // Takes back a job that has not printed (nothing when it is done already).
    virtual void cancel(int32_t /*job*/) {}
    // Every job still known that carries a mark, done ones included.
    virtual std::vector<MarkedJob> markedJobs() { return {}; }
};

// Thrown by a destination's send when it cannot tell yet whether it takes the queue
// (a station's queue while the spooler has never answered for it): the ticket waits,
// untried and kept, and the queue is no printer that is down.
class NotDecidedYet : public AppError {
  public:
    using AppError::AppError;
};

// A destination of kitchen tickets. Called from the queue's printing thread only.
class Destination : public JobKeeper {
  public:
    // Hands the ticket to `queue`: its own printer, or the backup of a printer that is
    // down, and then `divertedFrom` names its own printer, which the ticket shows on
    // its first line ("DESVIADO DE <fila>"). Returns the job number to follow, 0 when
    // the ticket is done on return. Throws AppError with the reason when it is refused;
    // nothing is left behind then.
    virtual int32_t send(const KitchenTicket& ticket, const std::string& queue,
                         const std::string& divertedFrom) = 0;
    // Told, just before a send, of the ticket that will likely be sent after it (to the
    // same queue): a destination may start preparing it meanwhile. Never throws.
    virtual void ahead(const KitchenTicket& /*ticket*/, const std::string& /*queue*/,
                       const std::string& /*divertedFrom*/) {}
    // Whether its queues are printers: their health is followed and they are shown as
    // printers. A station that only shows its tickets is none.
    virtual bool printer() const { return true; }
    // Whether a job it took waits in a queue of its own until its printer takes it, and
    // can be taken back from there unprinted (a spooler's): more jobs may then wait
    // there for a printer that prints as fast as it is given them. A printer spoken to
    // directly has none: what it was sent when its power went is printed again.
    virtual bool keepsQueue() const { return false; }
};

// The kitchen screens: every ticket is offered to them once journaled (before any
// printing, so a printer that is down holds nothing back), and again after a restart
// while the journal still has it; they keep it themselves, once. A queue that only
// they show routes here too, and is then done once shown. Safe to call from any thread.
class TicketScreens : public Destination {
  public:
    // Keeps the ticket for every station that shows its queue (none: nothing done).
    // `seq` is its journal number: offered again with the same number and creation
    // time, it is not kept twice. Throws FileError when it cannot be kept.
    virtual void show(uint64_t seq, const KitchenTicket& ticket) = 0;
    // Whether a station shows the queue, as the settings say now. Never throws.
    virtual bool shows(const std::string& queue) = 0;
    // Called with new tickets before they are journaled: appends a paper copy of each
    // for every station that shows it and has gone without a connected screen too long
    // (KitchenTicket::unwatched), noting the station on the ticket (onPaper). Journaled
    // together, the copy prints once through the queue like any ticket. Never throws.
    virtual void addPaperCopies(std::vector<KitchenTicket>& /*tickets*/) {}
    // Shown once journaled: nothing more to do.
    int32_t send(const KitchenTicket&, const std::string&, const std::string&) override {
        return 0;
    }
    bool printer() const override { return false; }
};

}  // namespace tms
