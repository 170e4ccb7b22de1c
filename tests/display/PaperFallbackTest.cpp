// Paper when no screen is watching, on the screens' state alone: copies only for the
// stations unwatched for TelaSemConexao, one per fallback queue, none where the ticket
// prints anyway; the copies never on a screen, the tickets marked printed on the
// stations they printed for; a screen that connects ends its station's copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/DateTime.h"
#include "display/KitchenScreens.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {

KitchenTicket ticket(const std::string& printer, int mesa) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    t.createdMs = nowMs();
    t.lines.push_back({1, printer, mesa, "MARIA", "10", "PICANHA", 1, "UN", 10, "ANA", ""});
    return t;
}

struct Screen : ScreenStream {
    void push(std::shared_ptr<const std::string>) override {}
};

}  // namespace

TEST(PaperFallback, CopiesForUnwatchedStationsOncePerQueueAndNeverOnAScreen) {
    TempDir dir;
    std::mutex mutex;  // the log is written by the screens' own thread too
    std::string log;
    std::atomic<int> limit{3600};
    const std::vector<Station> stations = {{"Cozinha", {"Cozinha"}},
                                           {"Grelha", {"TelaGrelha"}, "Cozinha"},
                                           {"Chapa", {"TelaGrelha", "Lanches"}, "cozinha"},
                                           {"Bar", {"Bar"}, "Bar"}};
    KitchenScreens screens(dir.path(), {[&] { return stations; },
                                        [&](const std::string& m) {
                                            std::lock_guard lock(mutex);
                                            log += m + "\n";
                                        },
                                        {},
                                        {},
                                        [&] { return limit.load(); }});
    auto logText = [&] {
        std::lock_guard lock(mutex);
        return log;
    };
    auto batch = [] {
        return std::vector<KitchenTicket>{ticket("TelaGrelha", 1), ticket("Lanches", 2),
                                          ticket("Bar", 3)};
    };
    std::vector<KitchenTicket> tickets = batch();
    screens.addPaperCopies(tickets);
    ASSERT_EQ(tickets.size(), 3u);  // not yet unwatched for long enough
    for (const auto& t : tickets) EXPECT_TRUE(t.onPaper.empty());

    limit = 1;
    auto onPaper = [&](const std::string& name, bool on) {
        for (int i = 0; i < 200; ++i) {
            for (const auto& st : screens.status())
                if (st.name == name && st.onPaper == on) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(onPaper("Grelha", true));
    ASSERT_TRUE(onPaper("Chapa", true));
    EXPECT_NE(logText().find("Tela Grelha sem conexão há 1 s ([RESTAURANTE] TelaSemConexao=1): "
                             "pedidos novos impressos também em Cozinha\n"),
              std::string::npos)
        << logText();
    tickets = batch();
    screens.addPaperCopies(tickets);
    // The grill's ticket: one copy for both stations; the bar's prints on its own queue.
    ASSERT_EQ(tickets.size(), 5u);
    EXPECT_EQ(tickets[0].onPaper, (std::vector<std::string>{"Grelha", "Chapa"}));
    EXPECT_EQ(tickets[1].onPaper, std::vector<std::string>{"Chapa"});
    EXPECT_TRUE(tickets[2].onPaper.empty());
    EXPECT_EQ(tickets[3].printer, "Cozinha");
    EXPECT_EQ(tickets[3].unwatched, "Grelha");
    EXPECT_EQ(tickets[3].lines.at(0).descrProduto, "PICANHA");
    EXPECT_EQ(tickets[4].printer, "cozinha");
    EXPECT_EQ(tickets[4].unwatched, "Chapa");
    for (size_t i = 0; i < tickets.size(); ++i) screens.show(i + 1, tickets[i]);
    auto printed = [&](const std::string& station) {
        std::vector<bool> out;
        for (const auto& t : screens.openTickets(station))
            out.push_back(nlohmann::json::parse(t).value("impresso", false));
        return out;
    };
    EXPECT_EQ(printed("Grelha"), std::vector<bool>{true});
    EXPECT_EQ(printed("Chapa"), (std::vector<bool>{true, true}));
    EXPECT_EQ(printed("Bar"), std::vector<bool>{false});
    EXPECT_TRUE(printed("Cozinha").empty());  // the copies print, never show

    // A screen on the grill: its copies end at once, the other station's go on.
    auto screen = std::make_shared<Screen>();
    screens.subscribe("grelha", std::nullopt, screen);
    EXPECT_NE(logText().find("Tela Grelha conectada de novo: pedidos deixam de ser impressos em "
                             "Cozinha\n"),
              std::string::npos)
        << logText();
    tickets = {ticket("TelaGrelha", 4)};
    screens.addPaperCopies(tickets);
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[0].onPaper, std::vector<std::string>{"Chapa"});
    EXPECT_EQ(tickets[1].unwatched, "Chapa");
    // Turned off in the settings: no copies, and the log says so.
    limit = 0;
    ASSERT_TRUE(onPaper("Chapa", false));
    EXPECT_NE(logText().find("Tela Chapa: impressão de reserva desligada: pedidos deixam de ser "
                             "impressos em cozinha\n"),
              std::string::npos)
        << logText();
    tickets = {ticket("Lanches", 5)};
    screens.addPaperCopies(tickets);
    EXPECT_EQ(tickets.size(), 1u);
}
