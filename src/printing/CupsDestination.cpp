/*
 * Renders the ticket as a print job and sets its mark before submitting, so that markedJobs can
 * find it later.
 */
#include "printing/CupsDestination.h"

#include "printing/datamodule_relatorio.h"

namespace tms {

int32_t CupsDestination::send(const KitchenTicket& ticket, const std::string& queue,
                              const std::string& divertedFrom) {
    report::PrintJob job = printing_.ticketJob(ticket, queue, divertedFrom);
    job.mark = ticket.mark;
    return printing_.submitJob(job);
}

}  // namespace tms
