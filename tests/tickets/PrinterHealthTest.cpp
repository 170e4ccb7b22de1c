// The printers' health on a clock of the test's own: outages in sequence, as a night
// brings them.
#include <gtest/gtest.h>

#include "tickets/PrinterHealth.h"
#include "tickets/TicketTexts.h"

namespace tms {
namespace {

using namespace std::chrono_literals;
using Fault = PrinterHealth::Fault;

// The callbacks given to `health` read the fixture's members at the time of each call, so a test
// steers it by changing `now`, `wall` or `backups` after it is built. No test sleeps.
class PrinterHealthTest : public ::testing::Test {
  protected:
    PrinterHealth::Clock::time_point now{};
    int64_t wall = 1'700'000'000'000;
    std::map<std::string, std::string> backups = {{"cozinha", "Bar"}};
    PrinterHealth health{{[this] { return now; }, [this] { return wall; }},
                         [this](const std::string& q) {
                             // "Cozinha" is looked up under its lower-case key, other names as
                             // given. A queue without an entry, such as "Bar", gets an empty
                             // string: no backup.
                             auto it = backups.find(q == "Cozinha" ? "cozinha" : q);
                             return it == backups.end() ? std::string() : it->second;
                         },
                         [] { return 3s; }};
    // Appended to by failed and printed and not emptied between calls, so indexes count from the
    // start of the test.
    std::vector<PrinterHealth::Change> changes;

    // Moves both clocks together: 8 s adds 8000 to `wall`. Due times follow `now`, the start of an
    // outage is told in `wall`.
    void pass(std::chrono::seconds d) {
        now += d;
        wall += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
};

TEST_F(PrinterHealthTest, OneChangePerOutageAndTheReasonSaysWhy) {
    health.failed("Cozinha", {Fault::NoAnswer, ""}, "", changes);
    health.failed("Cozinha", {Fault::NoAnswer, ""}, "", changes);  // no news
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].down);
    EXPECT_EQ(changes[0].backup, "Bar");
    EXPECT_EQ(changes[0].sinceMs, wall);
    EXPECT_EQ(ticketText::reason(changes[0].reason), "desligada ou sem resposta");
    health.failed("Cozinha", {Fault::Said, "sem papel"}, "", changes);  // a new reason
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].sinceMs, changes[0].sinceMs);  // still the same outage
    // The repeated failure gave no change but is still counted: three failures, two changes.
    EXPECT_EQ(health.state("Cozinha").failed, 3u);
    pass(10s);
    health.printed("Cozinha", changes);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_FALSE(changes[2].down);
    EXPECT_FALSE(health.down("Cozinha"));
    EXPECT_EQ(health.state("Cozinha").printed, 1u);
}

TEST_F(PrinterHealthTest, TicketsGoToTheBackupUntilTheOwnPrinterIsDueAndAFailoverIsOneEvent) {
    EXPECT_EQ(health.target("Cozinha"), "Cozinha");
    for (int outage = 1; outage <= 2; ++outage) {
        health.failed("Cozinha", {Fault::NoAnswer, ""}, "", changes);
        // Puts off the try of the own printer. With the 3 s limit it isn't due after 8 s but is
        // after 10 s, as the two checks below show.
        health.probeLater("Cozinha");  // its stuck job was taken back
        EXPECT_EQ(health.target("Cozinha"), "Bar") << outage;
        health.diverted("Cozinha");
        // The second diverted ticket of an outage adds nothing: the count is 1 after the first
        // round and 2 after the second.
        health.diverted("Cozinha");
        EXPECT_EQ(health.state("Cozinha").failovers, static_cast<uint64_t>(outage));
        pass(8s);
        EXPECT_EQ(health.target("Cozinha"), "Bar") << outage;
        pass(2s);  // kProbeEvery time limits: its own printer is tried with one ticket
        EXPECT_EQ(health.target("Cozinha"), "Cozinha") << outage;
        // Uses up the one try, so further tickets go to the backup until the result of this one is
        // known.
        health.tried("Cozinha");
        EXPECT_EQ(health.target("Cozinha"), "Bar") << outage;
        // Ends the outage, which is why the failure of the next round starts a new one and counts
        // a new failover.
        health.printed("Cozinha", changes);  // the try printed: back
        EXPECT_EQ(health.target("Cozinha"), "Cozinha") << outage;
    }
}

TEST_F(PrinterHealthTest, ABackupDownIsTriedAgainOnItsOwnAndNeverStaysDown) {
    // The spooler stopped while idle: the backup is found down too.
    health.failed("Bar", {Fault::Unreachable, ""}, "", changes);
    // A failure sets the first retry 2 s ahead; until then the printer isn't usable.
    EXPECT_FALSE(health.usable("Bar"));
    ASSERT_TRUE(health.nextRetry());
    pass(2s);
    EXPECT_TRUE(health.usable("Bar"));  // due: one ticket may try it
    health.tried("Bar");
    EXPECT_FALSE(health.usable("Bar"));
    pass(PrinterHealth::backoff(1));
    EXPECT_TRUE(health.usable("Bar"));
    // The next outage of the printer finds the backup worth a try.
    health.failed("Cozinha", {Fault::NoAnswer, ""}, "", changes);
    // "Bar" is still marked down here, but its retry is due, and that is enough for it to be named
    // as the backup.
    EXPECT_EQ(changes.back().backup, "Bar");
    health.probeLater("Cozinha");
    EXPECT_EQ(health.target("Cozinha"), "Bar");
    health.printed("Bar", changes);
    EXPECT_FALSE(health.down("Bar"));
    EXPECT_EQ(health.state("Bar").printed, 1u);  // counted where it printed
    EXPECT_EQ(health.state("Cozinha").printed, 0u);
}

TEST_F(PrinterHealthTest, WithoutABackupADownPrinterIsRetriedWithOneBackoff) {
    // Takes effect although `health` already exists, as the backup is asked for when it is needed.
    backups.clear();
    health.failed("Cozinha", {Fault::Said, "fila inexistente"}, "", changes);
    EXPECT_EQ(changes.back().backup, "");
    std::vector<std::chrono::seconds> pauses;
    for (int i = 0; i < 6; ++i) {
        auto at = health.state("Cozinha").retryAt;
        ASSERT_TRUE(at);
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(*at - now));
        // Jumps straight to the due time, so each pause is measured from the moment of the try
        // before it. `wall` may stay behind, as only pauses are compared.
        now = *at;
        EXPECT_EQ(health.target("Cozinha"), "Cozinha");
        health.tried("Cozinha");
    }
    // The first pause comes from the failure, the others from the tries: doubled up to 16 s, then
    // held at 30 s where doubling would give 32 s.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST_F(PrinterHealthTest, APrinterDownAtTheLastStopIsDownAgainFromTheStart) {
    health.failed("Cozinha", {Fault::Said, "sem papel"}, "", changes);
    health.failed("Forno", {Fault::Unreachable, ""}, "", changes);
    health.failed("Bar", {Fault::NoAnswer, ""}, "", changes);
    health.printed("Bar", changes);  // back: not kept
    // Adds a line that is no printer state and one cut short; read must pass over both and still
    // return the two printers that are down.
    std::string text = health.saved() + "{\"queue\": 7}\n{cut";
    auto states = PrinterHealth::read(text);
    ASSERT_EQ(states.size(), 2u);
    // Plays the restarted server: it shares the clocks but knows nothing of the outages until
    // restore.
    PrinterHealth next{{[this] { return now; }, [this] { return wall; }},
                       [](const std::string& q) { return q == "Cozinha" ? "Bar" : ""; },
                       [] { return 3s; }};
    pass(60s);
    next.restore(states);
    EXPECT_TRUE(next.down("Cozinha"));
    EXPECT_FALSE(next.down("Bar"));
    // The outage keeps its first start, although a minute has passed before the restore.
    EXPECT_EQ(next.state("Cozinha").sinceMs, health.state("Cozinha").sinceMs);
    EXPECT_EQ(ticketText::reason(next.state("Cozinha").reason), "sem papel");
    EXPECT_EQ(ticketText::reason(next.state("Forno").reason), "serviço de impressão parado");
    EXPECT_EQ(next.target("Cozinha"), "Bar");  // to the backup from the first ticket
    EXPECT_EQ(next.target("Forno"), "Forno");  // no backup: tried at once
    // The wait for the own printer runs from the restore: the 60 s before it didn't make "Cozinha"
    // due, these 9 s do.
    pass(9s);
    EXPECT_EQ(next.target("Cozinha"), "Cozinha");
}

}  // namespace
}  // namespace tms
