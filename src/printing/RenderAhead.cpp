#include "printing/RenderAhead.h"

#include <algorithm>

#include "base/Platform.h"

namespace tms {

RenderAhead::~RenderAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RenderAhead::ahead(const KitchenTicket& ticket, const std::string& queue,
                        const std::string& divertedFrom) {
    {
        std::lock_guard lock(mutex_);
        if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
                return e.queue == queue && e.divertedFrom == divertedFrom && e.ticket == ticket;
            }))
            return;
        // A ticket named again (another queue, a reprint) replaces its page made before;
        // a render under way for an entry gone is dropped when it ends.
        std::erase_if(entries_, [&](const Entry& e) { return e.ticket.mark == ticket.mark; });
        while (entries_.size() >= kKept) entries_.pop_front();
        entries_.push_back({ticket, queue, divertedFrom});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

report::PrintJob RenderAhead::take(const KitchenTicket& ticket, const std::string& queue,
                                   const std::string& divertedFrom) {
    std::unique_lock lock(mutex_);
    auto same = [&](const Entry& e) {
        return e.queue == queue && e.divertedFrom == divertedFrom && e.ticket == ticket;
    };
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (it != entries_.end() && it->started) {
        changed_.wait(lock, [&] {
            it = std::find_if(entries_.begin(), entries_.end(), same);
            return it == entries_.end() || it->done;
        });
        if (it != entries_.end() && it->job) {
            report::PrintJob job = std::move(*it->job);
            entries_.erase(it);
            return job;
        }
    }
    // Made ahead of it as it was before (a reprint, another queue): of no more use.
    std::erase_if(entries_, [&](const Entry& e) { return e.ticket.mark == ticket.mark; });
    lock.unlock();
    return render_(ticket, queue, divertedFrom);
}

void RenderAhead::run() {
    lowerCurrentThreadPriority();  // like the printing thread: the waiters' calls come first
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = [this] {
            return std::find_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return !e.started; });
        };
        changed_.wait(lock, [&] { return stopping_ || next() != entries_.end(); });
        if (stopping_) return;
        auto it = next();
        it->started = true;
        KitchenTicket ticket = it->ticket;
        std::string queue = it->queue, divertedFrom = it->divertedFrom;
        lock.unlock();
        std::optional<report::PrintJob> job;
        try {
            job = render_(ticket, queue, divertedFrom);
        } catch (const std::exception&) {
            // Rendered again when asked for, which throws it to the sender.
        }
        lock.lock();
        // Entries before it may have gone meanwhile: found again by what it rendered.
        for (auto& e : entries_)
            if (e.started && !e.done && e.ticket.mark == ticket.mark && e.queue == queue &&
                e.divertedFrom == divertedFrom) {
                e.job = std::move(job);
                e.done = true;
                break;
            }
        changed_.notify_all();
    }
}

}  // namespace tms
