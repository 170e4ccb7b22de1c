#pragma once
// The router from a queue name to its destination, built from the settings where the
// destinations are made: a rule per kind of destination, asked in the order added, and
// a destination for every queue no rule takes (the spooler's print queues). A new kind
// of destination is one class and one `add` line. Copyable; safe to share between
// threads once built.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tickets/Destination.h"

namespace tms {

class DestinationRouter {
  public:
    // Whether a queue name (as the settings spell it, any letter case) goes to a
    // destination. Called from several threads; may ask the other side (briefly).
    using Rule = std::function<bool(const std::string& queue)>;

    DestinationRouter() = default;
    // Every queue no rule takes goes to `fallback`, which must outlive the router.
    explicit DestinationRouter(Destination& fallback) : fallback_(&fallback) {}
    // Queues that `rule` takes go to `destination` (which must outlive the router).
    DestinationRouter& add(Rule rule, Destination& destination);

    // The destination of a queue; null only for a router without any.
    Destination* route(const std::string& queue) const;
    // Every destination once, the fallback first (for what is asked of all of them).
    std::vector<Destination*> all() const;

  private:
    Destination* fallback_ = nullptr;
    std::vector<std::pair<Rule, Destination*>> routes_;
};

// The rule of the kitchen screens: a queue that a station shows and `spooler` does not
// have, as reachOf says (asked at most once per kAskEvery per queue; when the spooler
// cannot tell, what it said last; when it never told, not taken: see undecidedOnScreens).
DestinationRouter::Rule onlyOnScreens(TicketScreens& screens, JobKeeper& spooler,
                                      std::chrono::seconds askEvery = std::chrono::seconds(10));

// A queue that a station shows and of which the spooler has never said whether it has
// it (down since the start): it may be a printer or only the screens. Its tickets are
// on the screens already; they wait, kept, and are decided when the spooler answers
// (printed by a printer, done for a queue only shown). Not tried on paper meanwhile,
// so the queue is never taken for a printer that is down. Route it to undecidedQueues.
DestinationRouter::Rule undecidedOnScreens(TicketScreens& screens, JobKeeper& spooler);
// Where those queues go: its send throws NotDecidedYet. Stateless, one for the process.
Destination& undecidedQueues();

}  // namespace tms
