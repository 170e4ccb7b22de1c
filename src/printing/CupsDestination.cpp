/*
 * Takes the ticket's rendered job, puts the ticket's mark on it and submits it alone, answering
 * the submitter's result.
 */
#include "printing/CupsDestination.h"

namespace tms {

int32_t CupsDestination::send(const KitchenTicket& ticket, const std::string& queue,
                              const std::string& divertedFrom) {
    report::PrintJob job = pages_.take(ticket, queue, divertedFrom);
    job.mark = ticket.mark;
    return submitter_.submit({job});
}

}  // namespace tms
