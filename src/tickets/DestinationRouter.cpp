/*
 * Chooses where a queue's tickets go by trying rules in the order they were added, with a fallback
 * when none takes the name. Two rule makers serve queues that screens show: one takes those that
 * reach screens only, the other those whose reach is still unknown. Rules and routes hold
 * references and pointers only, so the screens, spooler and destinations must outlive them.
 */
#include "tickets/DestinationRouter.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/Text.h"
#include "tickets/PrinterNames.h"

namespace tms {

DestinationRouter& DestinationRouter::add(Rule rule, Destination& destination) {
    routes_.emplace_back(std::move(rule), &destination);
    return *this;
}

// The first rule that takes the queue wins, so a narrow rule must be added before a broader one.
Destination* DestinationRouter::route(const std::string& queue) const {
    for (const auto& [takes, destination] : routes_)
        if (takes(queue)) return destination;
    return fallback_;
}

// A destination added under several rules is listed once, the fallback first.
std::vector<Destination*> DestinationRouter::all() const {
    std::vector<Destination*> out;
    if (fallback_) out.push_back(fallback_);
    for (const auto& route : routes_)
        if (std::find(out.begin(), out.end(), route.second) == out.end())
            out.push_back(route.second);
    return out;
}

DestinationRouter::Rule onlyOnScreens(TicketScreens& screens, JobKeeper& spooler,
                                      std::chrono::seconds askEvery) {
    struct Asked {
        bool only;
        std::chrono::steady_clock::time_point at;
    };
    struct Memory {
        std::mutex mutex;
        std::map<std::string, Asked> asked;  // by queue key
    };
    // Shared, so copies of the rule use the same answers.
    auto memory = std::make_shared<Memory>();
    return [&screens, &spooler, askEvery, memory](const std::string& queue) {
        if (!screens.shows(queue)) return false;
        std::string key = lowerAscii(queue);
        auto now = std::chrono::steady_clock::now();
        {
            // Released before the spooler is asked, so a slow answer does not block other callers.
            // With askEvery at 30 s, an answer 29 s old is reused and one 30 s old is asked again.
            std::lock_guard lock(memory->mutex);
            auto it = memory->asked.find(key);
            if (it != memory->asked.end() && now - it->second.at < askEvery) return it->second.only;
        }
        // Not told now: what the spooler said last; never told: undecided.
        Reach reach = reachOf({&spooler, &screens}, queue);
        if (reach == Reach::Unknown) return false;
        bool only = reach == Reach::ScreensOnly;
        std::lock_guard lock(memory->mutex);
        memory->asked[key] = {only, now};
        return only;
    };
}

DestinationRouter::Rule undecidedOnScreens(TicketScreens& screens, JobKeeper& spooler) {
    return [&screens, &spooler](const std::string& queue) {
        return screens.shows(queue) && reachOf({&spooler, &screens}, queue) == Reach::Unknown;
    };
}

Destination& undecidedQueues() {
    class Undecided : public Destination {
      public:
        // Throwing keeps the ticket waiting, untried.
        int32_t send(const KitchenTicket&, const std::string& queue, const std::string&) override {
            throw NotDecidedYet("fila \"" + queue + "\": o CUPS ainda não disse se é impressora");
        }
        bool printer() const override { return false; }
    };
    static Undecided undecided;
    return undecided;
}

}  // namespace tms
