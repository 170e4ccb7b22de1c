#pragma once
// The print queues of the spooler as a destination of kitchen tickets: a ticket is
// rendered for its queue (the layout of ModeloCozinha; raster commands for an [ESCPOS]
// queue), the next one ahead while the spooler takes it, and submitted to it through
// the print sink, which keeps and follows its job.
#include "printing/PageRenderer.h"
#include "printing/PrintSink.h"
#include "printing/RenderAhead.h"
#include "printing/SpoolerSubmitter.h"
#include "tickets/Destination.h"

namespace tms {

// Called from the queue's printing thread; what it is given must outlive it.
class CupsDestination : public Destination {
  public:
    CupsDestination(PageRenderer& renderer, SpoolerSubmitter& submitter, report::PrintSink& sink)
        : submitter_(submitter),
          sink_(sink),
          pages_([&renderer](const KitchenTicket& t, const std::string& q,
                             const std::string& from) { return renderer.ticketJob(t, q, from); }) {}
    int32_t send(const KitchenTicket& ticket, const std::string& queue,
                 const std::string& divertedFrom) override;
    void ahead(const KitchenTicket& ticket, const std::string& queue,
               const std::string& divertedFrom) override {
        pages_.ahead(ticket, queue, divertedFrom);
    }
    JobState jobState(int32_t job) override { return sink_.jobState(job); }
    std::vector<JobState> jobStates(const std::vector<int32_t>& jobs) override {
        return sink_.jobStates(jobs);
    }
    QueueState queueState(const std::string& queue) override { return sink_.queueState(queue); }
    void cancel(int32_t job) override { sink_.cancel(job); }
    bool keepsQueue() const override { return true; }
    std::vector<MarkedJob> markedJobs() override { return sink_.markedJobs(); }

  private:
    SpoolerSubmitter& submitter_;
    report::PrintSink& sink_;
    RenderAhead pages_;
};

}  // namespace tms
