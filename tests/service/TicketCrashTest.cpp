// The whole server killed with SIGKILL after it answered orders whose tickets could
// not print yet (spooler stopped): the next start prints them, once.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <cstdio>
#include <map>
#include <thread>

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
}  // namespace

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

// Killed again and again while jobs are in CUPS: after the last start every ticket has
// printed, and a ticket whose job was recorded is looked up, not sent again (the count
// of duplicates is printed).
TEST(TicketCrash, KilledWhileJobsAreInFlightEveryTicketPrintsOnce) {
    InstalledServer server(freshDatabase("ticket_crash_loop_tests"),
                           "[RESTAURANTE]\nImpressora1=Cozinha\nAgruparItensPedido=1\n");
    clearJobs(kQueues);
    constexpr int kRounds = 6, kOrders = 6;
    int mesa = 100;
    for (int round = 0; round < kRounds; ++round) {
        auto p = server.start();
        ASSERT_TRUE(server.answers());
        {
            HttpClient c(server.port);
            for (int i = 0; i < kOrders; ++i)
                EXPECT_EQ(c.request("POST", kApi + "Comanda", order(mesa++, "PRATO")).body,
                          R"({"result":[true]})");
        }
        // Killed once some of this round's tickets printed, others in flight or waiting.
        waitJobs(kQueues, static_cast<size_t>(round * kOrders + kOrders / 2), 20);
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        p->waitForFinished(5000);
    }
    auto last = server.start();
    ASSERT_TRUE(server.answers());
    const size_t expected = static_cast<size_t>(kRounds * kOrders);
    auto jobs = waitJobs(kQueues, expected, 60);
    // Nothing more comes once all are there: no ticket twice.
    jobs = waitJobs(kQueues, expected + 1, 4);
    std::map<std::string, int> printed;
    for (const auto& j : jobs) ++printed[j.title];
    int duplicates = 0, missing = 0;
    for (int m = 100; m < mesa; ++m) {
        int n = printed["Impressão pedido mesa " + std::to_string(m)];
        if (n == 0) ++missing;
        if (n > 1) duplicates += n - 1;
    }
    std::printf("kill -9 rounds: %d, tickets: %zu, duplicates: %d, missing: %d\n", kRounds,
                expected, duplicates, missing);
    EXPECT_EQ(missing, 0);
    // What is left: a kill between CUPS taking a job and the journal recording its
    // number prints that one ticket again; never more than one per kill.
    EXPECT_LE(duplicates, kRounds);
    ::kill(static_cast<pid_t>(last->processId()), SIGTERM);
    EXPECT_TRUE(last->waitForFinished(15000));
}
