// A spooler that takes connections and never answers (CUPS_SERVER pointed at a silent
// listener): bills over their share of the call threads are turned away at once,
// orders and reads answer while the others wait, and SIGTERM ends the server within
// its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/FakePrinter.h"
#include "support/HttpClient.h"
#include "support/InstalledServer.h"
#include "support/TestSupport.h"

using namespace tms::test;

namespace {
std::string order(int mesa) {
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":10},"hrabertura":"2024-07-15T20:30:00",)"
           R"("responsavel":"MARIA","itens":[{"idproduto":10,"nomeproduto":"PRATO","quantidade":1,)"
           R"("unidade":"UN","valorunitario":5,"impressora":1,"novo":true,"adicionais":[]}]})";
}

// The stop's bound with a spooler that does not answer (README, "When a printer
// stops"): the bills' cancel and the tickets' drain, a spooler request's limit each.
constexpr auto kStopBound = std::chrono::seconds(11);
}  // namespace

TEST(HungSpooler, OrdersAndReadsAnswerWhileBillsWaitAndTheStopIsBounded) {
    FakePrinter silent;  // takes each connection and its bytes, never answers
    InstalledServer server(
        freshDatabase("hung_spooler_tests"),
        "[RESTAURANTE]\nImpressora1=Cozinha\nImpressoraPrevia=Caixa\nTempoImpressora=60\n");
    server.env = {
        {"CUPS_SERVER", QString::fromStdString("127.0.0.1:" + std::to_string(silent.port()))}};
    auto p = server.start();
    ASSERT_TRUE(server.answers());
    {
        HttpClient c(server.port);
        ASSERT_EQ(c.request("POST", kApi + "Comanda", order(7)).body, R"({"result":[true]})");
    }

    // 20 bills at once, more than the 16 call threads.
    constexpr int kBills = 20;
    struct Answer {
        bool done = false;
        unsigned status = 0;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Answer> bills(kBills);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBills; ++i)
        threads.emplace_back([&, i] {
            Answer a;
            try {
                HttpClient c(server.port);
                auto r = c.get(kApi + "ImprimirPreviaMesa/7");
                a.status = r.status;
                a.body = r.body;
            } catch (const std::exception& e) {
                a.body = e.what();
            }
            a.done = true;
            std::lock_guard lock(mutex);
            bills[i] = a;
        });
    auto answered = [&](const char* text) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& b : bills)
            if (b.done && b.body.find(text) != std::string::npos) ++n;
        return n;
    };
    // Past the share (a quarter of the call threads), a bill is answered at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered("contas já aguardam impressão") < kBills - 4 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answered("contas já aguardam impressão"), size_t{kBills - 4});

    // Orders and reads still answer while the other bills wait for the spooler.
    {
        HttpClient c(server.port);
        EXPECT_EQ(c.request("POST", kApi + "Comanda", order(8)).body, R"({"result":[true]})");
        auto read = c.get(kApi + "GetComanda/7");
        EXPECT_EQ(read.status, 200u) << read.body;
        EXPECT_NE(read.body.find(R"(idproduto\":10,)"), std::string::npos) << read.body;
    }
    EXPECT_LT(answered(""), size_t{kBills}) << "every bill answered before the orders";
    {
        // The metrics ask CUPS too, on a connection with a short limit of its own.
        HttpClient c(server.port);
        EXPECT_EQ(c.get("/metrics").status, 200u);
    }

    // SIGTERM with bills waiting and tickets held: a bounded stop.
    auto stopAt = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(60000));
    auto took = std::chrono::steady_clock::now() - stopAt;
    std::printf("stop with a silent spooler and bills waiting: %.1f s\n",
                std::chrono::duration<double>(took).count());
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_LT(took, kStopBound);
    for (auto& t : threads) t.join();
    for (const auto& b : bills) {
        EXPECT_EQ(b.status, 500u) << b.body;
        EXPECT_NE(b.body.find("error"), std::string::npos) << b.body;
    }
}
