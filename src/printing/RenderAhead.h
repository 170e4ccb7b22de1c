#pragma once
// Tickets rendered ahead on a thread of their own: the queue names the ticket that
// will likely go next while it sends one, so that ticket's page is made while the
// spooler takes the one before it. Asked for a ticket, it answers the page made
// ahead when it was made of the same ticket for the same queue, else renders it then
// (a page made ahead reflects the settings of a few milliseconds before). Safe to
// share between threads.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "printing/PrintSink.h"
#include "tickets/KitchenTicket.h"

namespace tms {

class RenderAhead {
  public:
    using Render = std::function<report::PrintJob(const KitchenTicket&, const std::string& queue,
                                                  const std::string& divertedFrom)>;
    // Pages made ahead and not asked for are forgotten beyond this many.
    static constexpr size_t kKept = 8;

    explicit RenderAhead(Render render) : render_(std::move(render)) {}
    ~RenderAhead();
    RenderAhead(const RenderAhead&) = delete;
    RenderAhead& operator=(const RenderAhead&) = delete;

    // Starts rendering the ticket for the queue (the thread starts with the first call).
    void ahead(const KitchenTicket& ticket, const std::string& queue,
               const std::string& divertedFrom);
    // The ticket's page for the queue: the one made ahead (waiting for it while it is
    // being made), or one made now. Throws what the render throws.
    report::PrintJob take(const KitchenTicket& ticket, const std::string& queue,
                          const std::string& divertedFrom);

  private:
    struct Entry {
        KitchenTicket ticket;
        std::string queue, divertedFrom;
        bool started = false;
        std::optional<report::PrintJob> job;  // none when not made yet or the render failed
        bool done = false;
    };
    void run();

    Render render_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;  // oldest first
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tms
