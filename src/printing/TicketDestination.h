#pragma once
// Where the ticket queue sends a ticket and follows it until it is done: a print
// queue of the spooler today (the printing module); a kitchen screen is another.
// Implementations are called from the queue's printing thread only, and every call
// returns within a few seconds whatever the other side does.
#include <cstdint>
#include <string>
#include <vector>

#include "printing/PrintSink.h"
#include "printing/TicketLine.h"

namespace tms {

class TicketDestination {
  public:
    virtual ~TicketDestination() = default;
    // Hands the ticket to `queue`: its own printer, or the backup of a printer that is
    // down, and then `divertedFrom` names its own printer, which the ticket shows on
    // its first line ("DESVIADO DE <fila>"). Returns the job number to follow. Throws
    // AppError with the reason when it is refused; nothing is left behind then.
    virtual int32_t send(const KitchenTicket& ticket, const std::string& queue,
                         const std::string& divertedFrom) = 0;
    // Where a job stands. Throws AppError when that cannot be told now.
    virtual report::JobState jobState(int32_t job) = 0;
    // Whether a queue can print, and if not why. Throws AppError when that cannot be
    // told now.
    virtual report::QueueState queueState(const std::string& queue) = 0;
    // Takes back a job that has not printed (so it can never print late). Throws
    // AppError when that cannot be done now.
    virtual void cancel(int32_t job) = 0;
    // The jobs that carry a ticket's mark (KitchenTicket::mark, given to the job when
    // sent), done ones included, for a start after a crash. A destination that does
    // not mark its jobs answers none. Throws AppError when that cannot be told now.
    virtual std::vector<report::MarkedJob> markedJobs() { return {}; }
};

// Where the ticket queue shows tickets rather than prints them: the kitchen screens.
// A ticket is offered once it is journaled (before any printing, so a printer that is
// down holds nothing back), and again after a restart while the journal still has it:
// the screens keep it themselves, once. Safe to call from any thread.
class TicketScreens {
  public:
    virtual ~TicketScreens() = default;
    // Keeps the ticket for every station that shows its queue (none: nothing done).
    // `seq` is its journal number: offered again with the same number and creation
    // time, it is not kept twice. Throws FileError when it cannot be kept.
    virtual void show(uint64_t seq, const KitchenTicket& ticket) = 0;
    // Whether a queue is only shown, never printed (a station's queue that is not one
    // of the spooler's). Never throws: when that cannot be told now, false.
    virtual bool onlyShown(const std::string& queue) = 0;
};

}  // namespace tms
