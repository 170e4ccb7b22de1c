// The whole server killed with SIGKILL after it answered orders whose tickets could
// not print yet (spooler stopped): the next start prints them, once.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/EventStreamClient.h"
#include "support/FakePrinter.h"
#include "support/HttpClient.h"
#include "support/InstalledServer.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"

using namespace tms::test;

namespace {
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

std::string order(int mesa, const std::string& product) {
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":10},"hrabertura":"2024-07-15T20:30:00",)"
           R"("responsavel":"MARIA","itens":[{"idproduto":10,"nomeproduto":")" +
           product +
           R"(","quantidade":1,"unidade":"UN","valorunitario":5,"impressora":1,"novo":true,)"
           R"("adicionais":[]}]})";
}

// Whether a line of the server's log holds `text`, waiting up to `seconds` for it.
bool logShows(const InstalledServer& server, const std::string& text, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::error_code ec;
        for (const auto& f :
             std::filesystem::directory_iterator(server.dir.path() / "ServerLogs", ec))
            if (readFile(f.path()).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
}  // namespace

// Killed at the worst moment: the spooler has taken the ticket's job, and the journal
// has not yet recorded its number. The next start finds the job by the ticket's mark,
// sees it completed, and prints nothing again.
TEST(TicketCrash, KilledBetweenTheSpoolersAcceptanceAndTheJournalPrintsOnce) {
    InstalledServer server(freshDatabase("ticket_crash_window_tests"),
                           "[RESTAURANTE]\nImpressora1=Cozinha\n");
    clearJobs(kQueues);
    server.env = {{"LD_PRELOAD", TMS_KILL_AT_JOB_RECORD_LIB}, {"TMS_KILL_AT_JOB_RECORD", "1"}};
    auto first = server.start();
    server.env.clear();
    ASSERT_TRUE(server.answers());
    {
        HttpClient c(server.port);
        EXPECT_EQ(c.request("POST", kApi + "Comanda", order(91, "PRATO")).body,
                  R"({"result":[true]})");
    }
    // It killed itself when it recorded the job, which the spooler then printed.
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);
    ASSERT_EQ(waitJobs(kQueues, 1, 30).size(), 1u);

    auto again = server.start();
    ASSERT_TRUE(server.answers());
    // The ticket is settled at start, before anything is sent: once the log says so,
    // no second job can come.
    EXPECT_TRUE(logShows(server, "Pedido já impresso antes da parada", 30));
    auto jobs = waitJobs(kQueues, 1, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 91");
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    EXPECT_TRUE(again->waitForFinished(15000));
    EXPECT_EQ(again->exitCode(), 0);
}

// Killed once the order is stored, before its answer and before its ticket left the
// server (at the journal's confirmation), while the spooler is stopped: the next start
// decides the ticket from the database alone, so it is on the screens within 5 s
// whatever the spooler does, and prints once when the spooler is back.
TEST(TicketCrash, KilledWithTheSpoolerStoppedAStoredOrderIsOnTheScreensAtOnce) {
    const std::string key = "chave-das-telas";
    InstalledServer server(freshDatabase("ticket_crash_screens_tests"),
                           "ChaveTelas=" + key +
                               "\n[TELAS]\nCozinha=Cozinha\n[RESTAURANTE]\nImpressora1=Cozinha\n"
                               "AgruparItensPedido=1\n");
    clearJobs(kQueues);
    const std::string services = std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start";
    struct SpoolerBack {
        std::string command;
        ~SpoolerBack() { std::system((command + " >/dev/null 2>&1").c_str()); }
    } spoolerBack{services};
    server.env = {{"LD_PRELOAD", TMS_KILL_AT_JOB_RECORD_LIB}, {"TMS_KILL_AT_JOB_RECORD", "C"}};
    auto first = server.start();
    server.env.clear();
    ASSERT_TRUE(server.answers());
    run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    try {
        HttpClient c(server.port);
        c.request("POST", kApi + "Comanda", order(93, "MOQUECA"));
    } catch (const std::exception&) {
        // the answer the kill cut
    }
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);

    const auto restarted = std::chrono::steady_clock::now();
    auto again = server.start();
    ASSERT_TRUE(server.answers());
    EventStreamClient screen(server.port, "/telas/Cozinha/eventos?chave=" + key);
    auto onScreen = [](const std::string& b) {
        return b.find("\"mesa\":93") != std::string::npos && b.find("MOQUECA") != std::string::npos;
    };
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < restarted + std::chrono::seconds(5))
        shown = screen.waitFor(onScreen, 1);
    EXPECT_TRUE(shown) << screen.body();
    EXPECT_TRUE(waitJobs(kQueues, 1, 1).empty());  // nothing printed: the spooler is stopped

    run(services + " >/dev/null");
    auto jobs = waitJobs(kQueues, 1, 30);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 93");
    EXPECT_EQ(waitJobs(kQueues, 2, 3).size(), 1u);
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    EXPECT_TRUE(again->waitForFinished(15000));
    EXPECT_EQ(again->exitCode(), 0);
}

TEST(TicketCrash, KilledWithTicketsWaitingPrintsThemAtTheNextStart) {
    InstalledServer server(freshDatabase("ticket_crash_tests"),
                           "[RESTAURANTE]\nImpressora1=Cozinha\n");
    const unsigned short port = server.port;
    auto start = [&] {
        auto p = server.start();
        server.answers();
        return p;
    };
    clearJobs(kQueues);
    const std::string services = std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start";

    auto first = start();
    run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    std::vector<std::string> bodies;
    {
        HttpClient c(port);
        for (int mesa : {81, 82})
            bodies.push_back(c.request("POST", kApi + "Comanda", order(mesa, "PRATO")).body);
    }
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    first->waitForFinished(5000);
    run(services + " >/dev/null");
    for (const auto& b : bodies) EXPECT_EQ(b, R"({"result":[true]})");
    EXPECT_TRUE(waitJobs(kQueues, 1, 3).empty());  // the killed server printed nothing

    auto again = start();
    auto jobs = waitJobs(kQueues, 2, 20);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 81");
    EXPECT_EQ(jobs[1].title, "Impressão pedido mesa 82");
    EXPECT_NE(pdfText(jobs[0].pdf).text().find("PRATO"), std::string::npos);
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    EXPECT_TRUE(again->waitForFinished(10000));
    EXPECT_EQ(again->exitCode(), 0);

    // Printed tickets are ended in the journal: a third start prints nothing more.
    auto third = start();
    EXPECT_EQ(waitJobs(kQueues, 3, 4).size(), 2u);
    ::kill(static_cast<pid_t>(third->processId()), SIGTERM);
    EXPECT_TRUE(third->waitForFinished(10000));
}

// Killed again and again while orders arrive and jobs are in CUPS: after the last
// start every acknowledged order's ticket has printed exactly once, and an order whose
// answer the kill cut printed at most once (the counts are printed).
TEST(TicketCrash, KilledWhileOrdersArriveEveryTicketPrintsOnce) {
    InstalledServer server(freshDatabase("ticket_crash_loop_tests"),
                           "[RESTAURANTE]\nImpressora1=Cozinha\nAgruparItensPedido=1\n");
    clearJobs(kQueues);
    constexpr int kRounds = 6, kOrdersPerRound = 60;
    int mesa = 100;
    std::set<int> acknowledged;
    size_t printedBefore = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto p = server.start();
        ASSERT_TRUE(server.answers());
        std::atomic<bool> killed{false};
        std::thread waiter([&] {
            // One waiter posting an order every few tens of milliseconds (a busy
            // night's pace, at which tickets go to the spooler at once) until the
            // server is gone, or this round's orders are all posted.
            try {
                HttpClient c(server.port);
                for (int i = 0; i < kOrdersPerRound && !killed; ++i) {
                    int m = mesa++;
                    if (c.request("POST", kApi + "Comanda", order(m, "PRATO")).body ==
                        R"({"result":[true]})")
                        acknowledged.insert(m);
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
            } catch (const std::exception&) {
                // the connection the kill cut
            }
        });
        // Killed once a few more tickets printed, with orders coming in, tickets
        // waiting and jobs on their way through the spooler.
        printedBefore =
            waitJobs(kQueues, printedBefore + 8 + 4 * static_cast<size_t>(round % 4), 60).size();
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        p->waitForFinished(5000);
        killed = true;
        waiter.join();
    }
    auto last = server.start();
    ASSERT_TRUE(server.answers());
    // Done when the queue holds nothing any more: every job it sent has completed.
    ASSERT_TRUE(waitUntilNoTicketWaits(server.port, std::chrono::seconds(120)));
    std::map<std::string, int> printed;
    auto jobs = waitJobs(kQueues, 100000, 0);
    for (const auto& j : jobs) ++printed[j.title];
    int duplicates = 0, missing = 0, unansweredPrinted = 0;
    for (int m = 100; m < mesa; ++m) {
        int n = printed["Impressão pedido mesa " + std::to_string(m)];
        if (acknowledged.count(m) && n == 0) ++missing;
        if (!acknowledged.count(m) && n == 1) ++unansweredPrinted;
        if (n > 1) duplicates += n - 1;
    }
    std::printf(
        "kill -9 rounds: %d, orders posted: %d, acknowledged: %zu, tickets printed: %zu, "
        "duplicates: %d, missing: %d, unanswered orders printed: %d\n",
        kRounds, mesa - 100, acknowledged.size(), jobs.size(), duplicates, missing,
        unansweredPrinted);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicates, 0);
    ::kill(static_cast<pid_t>(last->processId()), SIGTERM);
    EXPECT_TRUE(last->waitForFinished(15000));
}

namespace {
// The products ("ITEM<n>") on a page, each as often as it shows.
void countItems(const PdfText& page, std::map<int, int>& onPaper) {
    for (const auto& w : page.words)
        if (w.text.rfind("ITEM", 0) == 0) ++onPaper[std::atoi(w.text.c_str() + 4)];
}
}  // namespace

// Killed again and again while orders arrive, the kitchen's socket printer switched off
// and on between kills, with a backup: after the last start every acknowledged order is
// on paper exactly once, on the printer or its backup (counted by product on the
// pages; the counts are printed).
TEST(TicketCrash, KilledWhileThePrinterGoesOffAndOnEveryAcknowledgedOrderIsOnPaperOnce) {
    FakePrinter oven;
    RawQueue forno("Forno", oven.uri());
    InstalledServer server(freshDatabase("ticket_crash_printer_tests"),
                           "[RESTAURANTE]\nImpressora1=Forno\nReservaImpressora1=Bar\n"
                           "TempoImpressora=3\nAgruparItensPedido=1\n");
    clearJobs(kQueues);
    constexpr int kRounds = 6, kOrdersPerRound = 600;
    int mesa = 300;
    std::set<int> acknowledged;
    std::vector<QByteArray> ovenJobs;
    auto printed = [&] {
        while (auto job = oven.takeJob(0)) ovenJobs.push_back(*job);
        return ovenJobs.size() + waitJobs({"Bar"}, 100000, 0).size();
    };
    for (int round = 0; round < kRounds; ++round) {
        auto p = server.start();
        ASSERT_TRUE(server.answers());
        std::atomic<bool> killed{false};
        const int first = mesa;
        std::thread waiter([&] {
            try {
                HttpClient c(server.port);
                for (int i = 0; i < kOrdersPerRound && !killed; ++i) {
                    int m = mesa++;
                    if (c.request("POST", kApi + "Comanda", order(m, "ITEM" + std::to_string(m)))
                            .body == R"({"result":[true]})")
                        acknowledged.insert(m);
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
            } catch (const std::exception&) {
                // the connection the kill cut
            }
        });
        // Killed once some of this round's tickets printed (with the printer on, once it
        // printed again), with more on the way.
        const size_t before = printed(), ovenBefore = ovenJobs.size();
        const bool ovenOn = round % 2 == 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((printed() < before + 6 + 3 * static_cast<size_t>(round % 3) ||
                (ovenOn && ovenJobs.size() == ovenBefore)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        p->waitForFinished(5000);
        killed = true;
        waiter.join();
        EXPECT_GT(mesa, first);
        // Off for the next round, on for the one after.
        if (round % 2 == 0)
            oven.switchOff();
        else
            oven.switchOn();
    }
    oven.switchOn();
    auto last = server.start();
    ASSERT_TRUE(server.answers());
    ASSERT_TRUE(waitUntilNoTicketWaits(server.port, std::chrono::seconds(180)));
    printed();
    std::map<int, int> onPaper;
    for (const auto& job : ovenJobs) countItems(pdfText(job), onPaper);
    auto backup = waitJobs({"Bar"}, 100000, 0);
    for (const auto& job : backup) countItems(pdfText(job.pdf), onPaper);
    int once = 0, twice = 0, missing = 0, unansweredPrinted = 0;
    for (int m = 300; m < mesa; ++m) {
        int n = onPaper[m];
        if (acknowledged.count(m) && n == 0) ++missing;
        if (acknowledged.count(m) && n == 1) ++once;
        if (!acknowledged.count(m) && n == 1) ++unansweredPrinted;
        if (n > 1) twice += n - 1;
    }
    std::printf(
        "kill -9 rounds with the printer off and on: %d, orders posted: %d, acknowledged: %zu, "
        "printed once: %d, extra copies: %d, acknowledged missing: %d, unanswered printed: %d, "
        "on the printer: %zu, on the backup: %zu\n",
        kRounds, mesa - 300, acknowledged.size(), once, twice, missing, unansweredPrinted,
        ovenJobs.size(), backup.size());
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    ::kill(static_cast<pid_t>(last->processId()), SIGTERM);
    EXPECT_TRUE(last->waitForFinished(15000));
}
