// The whole server killed with SIGKILL again and again while 4 waiters post orders to a
// printer it talks to itself, the printer switched off and on and out of paper between
// the kills: every stored order comes out on paper, never more unmarked copies than
// orders, whatever more came out is marked "REIMPRESSÃO" (told apart by its height: the
// mark is a band on top). Counted over all tickets: they are not told apart by order.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "data/datamodule_conexao.h"
#include "support/EscPosPrinter.h"
#include "support/HttpClient.h"
#include "support/InstalledServer.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {
std::string order(int mesa) {
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":10},"hrabertura":"2024-07-15T20:30:00",)"
           R"("responsavel":"MARIA","itens":[{"idproduto":10,"nomeproduto":"PRATO",)"
           R"("quantidade":1,"unidade":"UN","valorunitario":5,"impressora":1,"novo":true,)"
           R"("adicionais":[]}]})";
}

}  // namespace

TEST(DirectPrinterCrash, KilledWhileOrdersArriveEveryStoredOrderIsOnPaperAndNoneUnmarkedTwice) {
    EscPosPrinter printer;
    std::string database = freshDatabase("direct_printer_crash_tests");
    InstalledServer server(database,
                           "[RESTAURANTE]\nImpressora1=Cozinha\nAgruparItensPedido=1\n"
                           "TempoImpressora=3\n[IMPRESSORAS_DIRETAS]\nCozinha=" +
                               printer.address() + "\n");
    constexpr int kRounds = 5, kWaiters = 4;
    std::atomic<int> mesa{100};
    std::mutex m;
    std::set<int> acknowledged;
    auto printed = [&] { return printer.paper().size(); };
    for (int round = 0; round < kRounds; ++round) {
        auto p = server.start();
        ASSERT_TRUE(server.answers());
        std::atomic<bool> killed{false};
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w)
            waiters.emplace_back([&] {
                try {
                    HttpClient c(server.port);
                    while (!killed) {
                        int n = mesa++;
                        if (c.request("POST", kApi + "Comanda", order(n)).body ==
                            R"({"result":[true]})") {
                            std::lock_guard lock(m);
                            acknowledged.insert(n);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    }
                } catch (const std::exception&) {
                    // the connection the kill cut
                }
            });
        // A fault while tickets flow, then the kill once a few more are on paper.
        size_t before = printed();
        printer.waitPrinted(before + 4, std::chrono::seconds(30));
        if (round % 2 == 0) {
            printer.switchOff();
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            printer.switchOn();
        } else {
            printer.setPaper(EscPosPrinter::Paper::Out);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            printer.setPaper(EscPosPrinter::Paper::Ok);
        }
        printer.waitPrinted(printed() + 4 + static_cast<size_t>(round), std::chrono::seconds(30));
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        p->waitForFinished(5000);
        killed = true;
        for (auto& t : waiters) t.join();
    }
    auto last = server.start();
    ASSERT_TRUE(server.answers());
    // Out of paper with a ticket waiting: the reason on /metrics (the status page's own
    // snapshot) soon; then it prints.
    printer.setPaper(EscPosPrinter::Paper::Out);
    {
        HttpClient c(server.port);
        int n = mesa++;
        if (c.request("POST", kApi + "Comanda", order(n)).body == R"({"result":[true]})")
            acknowledged.insert(n);
    }
    auto outAt = std::chrono::steady_clock::now();
    const std::string reason = "tms_printer_reason{queue=\"Cozinha\",reason=\"sem papel\"} 1";
    auto shown = [&] { return HttpClient(server.port).get("/metrics").body.find(reason); };
    while (shown() == std::string::npos &&
           std::chrono::steady_clock::now() - outAt < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(shown(), std::string::npos);
    auto shownMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - outAt)
                       .count();
    printer.setPaper(EscPosPrinter::Paper::Ok);
    ASSERT_TRUE(waitUntilNoTicketWaits(server.port, std::chrono::seconds(120)));

    TConfigFile config(server.dir.path() / "TovakMobileServer.INI");
    TdtmConexao dtm(config, server.dir.path() / "CheckLogs");
    std::set<int> stored;
    for (const auto& row :
         dtm.FDConnection1()
             .query("select distinct codi_mes from lanca_mesa where codi_mes >= 100")
             .rows)
        stored.insert(row[0].asInt());
    size_t missing = 0;
    for (int n : acknowledged) missing += stored.count(n) == 0;

    // Every order is the same one-line ticket: the unmarked ones share one height, and
    // the mark (a band on top, the page then scaled to the paper) gives another.
    auto paper = printer.paper();
    ASSERT_FALSE(paper.empty());
    std::map<int, size_t> heights;
    for (const auto& t : paper) ++heights[t.image.height()];
    EXPECT_LE(heights.size(), 2u);
    int plainHeight = std::max_element(heights.begin(), heights.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                      })->first;
    size_t plain = 0, marked = 0, unreadable = 0;
    for (const auto& t : paper) {
        unreadable += !t.error.empty();
        (t.image.height() == plainHeight ? plain : marked)++;
    }
    std::printf(
        "[ figures  ] kill -9 rounds: %d, waiters: %d, orders posted: %d, acknowledged: %zu, "
        "stored: %zu, on paper: %zu (plain %zu, marked REIMPRESSÃO %zu); paper end on "
        "/metrics in %lld ms\n",
        kRounds, kWaiters, mesa.load() - 100, acknowledged.size(), stored.size(), paper.size(),
        plain, marked, static_cast<long long>(shownMs));
    EXPECT_EQ(missing, 0u);
    // No more unmarked copies than orders, and none lost. An order can be on paper only
    // marked: its ticket was in the printer's buffer when the power went, so the copy
    // sent again is the only one.
    EXPECT_LE(plain, stored.size());
    EXPECT_GE(plain + marked, stored.size());
    EXPECT_EQ(unreadable, 0u);
    EXPECT_LE(marked, static_cast<size_t>(kRounds * 2));  // at most one per outage or kill
    ::kill(static_cast<pid_t>(last->processId()), SIGTERM);
    EXPECT_TRUE(last->waitForFinished(15000));
}
