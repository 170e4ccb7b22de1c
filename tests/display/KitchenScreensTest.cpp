// The kitchen screens' state on its own: tickets kept per station by their queue,
// kept once however often they are offered, bumped and recalled, read back after a
// restart with ids that go on growing, and the events a screen gets when it connects
// or reconnects.
#include "display/KitchenScreens.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/DateTime.h"
#include "support/TestSupport.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;

namespace {

KitchenTicket ticket(const std::string& printer, int mesa, int64_t createdMs = 0) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    t.createdMs = createdMs ? createdMs : nowMs();
    t.lines.push_back(
        {1, printer, mesa, "MARIA", "10", "FILÉ À PARMEGIANA", 2, "UN", 10, "ANA", "sem sal"});
    t.lines.push_back({2, printer, mesa, "MARIA", "11", "RISOTO", 1.5, "KG", 10, "ANA", ""});
    t.addOns.push_back({1, "BATATA", "+"});
    return t;
}

// A screen's stream as the host keeps it: what it was given, in order.
struct Screen : ScreenStream {
    void push(std::shared_ptr<const std::string> text) override {
        std::lock_guard lock(mutex);
        got += *text;
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return got;
    }
    std::mutex mutex;
    std::string got;
};

// The events of a stream's text: (id, type, data); id 0 when the event has none.
struct Event {
    uint64_t id = 0;
    std::string type, data;
};
std::vector<Event> events(const std::string& text) {
    std::vector<Event> out;
    Event e;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (!e.type.empty() || !e.data.empty() || e.id) out.push_back(e);
            e = {};
        } else if (line.rfind("id: ", 0) == 0) {
            e.id = std::stoull(line.substr(4));
        } else if (line.rfind("event: ", 0) == 0) {
            e.type = line.substr(7);
        } else if (line.rfind("data: ", 0) == 0) {
            e.data = line.substr(6);
        }
    }
    return out;
}

uint64_t idOf(const std::string& json) {
    return nlohmann::json::parse(json).at("id").get<uint64_t>();
}

}  // namespace

class KitchenScreensTest : public ::testing::Test {
  protected:
    std::unique_ptr<KitchenScreens> open() {
        return std::make_unique<KitchenScreens>(
            dir.path(),
            KitchenScreens::Services{[this] { return stations; },
                                     [this](const std::string& m) { log += m + "\n"; },
                                     [this] { return expireHours; }, [this] { return passes; }});
    }
    int expireHours = 12;
    TempDir dir;
    std::vector<Station> stations = {{"Cozinha", {"Cozinha"}},
                                     {"Grelha", {"TelaGrelha", "Churrasco"}},
                                     {"Passe", {"cozinha", "churrasco"}}};
    std::vector<Station> passes;
    std::string log;
};

TEST_F(KitchenScreensTest, TicketsGoToTheStationsOfTheirQueueOnceAndSurviveARestart) {
    uint64_t firstId;
    {
        auto s = open();
        KitchenTicket a = ticket("COZINHA", 12), b = ticket("TelaGrelha", 13),
                      c = ticket("Bar", 14);
        s->show(1, a);
        s->show(1, a);  // offered again (a restart while the journal still had it)
        s->show(2, b);
        s->show(3, c);  // no station shows the bar
        ASSERT_EQ(s->openTickets("cozinha").size(), 1u);
        ASSERT_EQ(s->openTickets("Grelha").size(), 1u);
        ASSERT_EQ(s->openTickets("Passe").size(), 1u);  // the kitchen's ticket, its own id
        EXPECT_NE(idOf(s->openTickets("Passe")[0]), idOf(s->openTickets("Cozinha")[0]));

        auto j = nlohmann::json::parse(s->openTickets("Cozinha")[0]);
        firstId = j.at("id").get<uint64_t>();
        EXPECT_EQ(j.at("mesa"), 12);
        EXPECT_EQ(j.at("garcom"), "ANA");
        EXPECT_EQ(j.at("criado"), a.createdMs);
        // The server's time with its offset: 2026-12-13T18:44:19-03:00 or +00:00.
        std::string hora = j.at("hora");
        ASSERT_EQ(hora.size(), 25u) << hora;
        EXPECT_EQ(hora[10], 'T');
        EXPECT_TRUE(hora[19] == '+' || hora[19] == '-') << hora;
        EXPECT_EQ(hora[22], ':');
        ASSERT_EQ(j.at("itens").size(), 2u);
        EXPECT_EQ(j["itens"][0]["produto"], "FILÉ À PARMEGIANA");
        EXPECT_EQ(j["itens"][0]["quantidade"], 2);
        EXPECT_EQ(j["itens"][0]["adicionais"], nlohmann::json::array({"BATATA"}));
        EXPECT_EQ(j["itens"][0]["observacao"], "sem sal");
        EXPECT_EQ(j["itens"][1]["quantidade"], 1.5);
        EXPECT_TRUE(j["itens"][1]["adicionais"].empty());
    }
    auto s = open();
    s->show(1,
            ticket("Cozinha", 12, nlohmann::json::parse(s->openTickets("Cozinha")[0])["criado"]));
    EXPECT_EQ(s->openTickets("Cozinha").size(), 1u);  // offered again after the restart
    // The journal starts its numbers again once empty: a new ticket with an old number
    // but another time is a new ticket, with a greater id.
    s->show(1, ticket("Cozinha", 15, nowMs() + 5));
    auto open = s->openTickets("Cozinha");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_GT(idOf(open[1]), firstId);
    EXPECT_EQ(s->status().size(), 3u);
    EXPECT_EQ(s->status()[0].open, 2u);
    EXPECT_EQ(log, "");
}

TEST_F(KitchenScreensTest, BumpAndRecallGoOnEveryScreenAndLastAcrossRestarts) {
    auto s = open();
    const int64_t old = nowMs() - 5 * 60000;
    s->show(1, ticket("Cozinha", 1, old));
    s->show(2, ticket("Cozinha", 2, old + 1));
    s->show(3, ticket("Cozinha", 3, old + 2));
    auto ids = s->openTickets("Cozinha");
    uint64_t t1 = idOf(ids[0]), t2 = idOf(ids[1]);

    auto screenA = std::make_shared<Screen>(), screenB = std::make_shared<Screen>();
    s->subscribe("Cozinha", std::nullopt, screenA);
    s->subscribe("COZINHA", std::nullopt, screenB);
    EXPECT_EQ(events(screenA->text()).size(), 3u);

    EXPECT_TRUE(s->bump("Cozinha", t2));
    EXPECT_FALSE(s->bump("Cozinha", t2));  // done already
    EXPECT_FALSE(s->bump("Grelha", t1));   // not that station's
    EXPECT_FALSE(s->bump("Cozinha", 9999));
    EXPECT_TRUE(s->bump("Cozinha", t1));
    for (auto* screen : {screenA.get(), screenB.get()}) {
        auto ev = events(screen->text());
        ASSERT_EQ(ev.size(), 5u);
        EXPECT_EQ(ev[3].type, "pronto");
        EXPECT_EQ(idOf(ev[3].data), t2);
        EXPECT_EQ(idOf(ev[4].data), t1);
        EXPECT_GT(ev[4].id, ev[3].id);
    }
    // The last bumped comes back first, with its time.
    auto back = s->recall("cozinha");
    ASSERT_TRUE(back);
    EXPECT_EQ(idOf(*back), t1);
    EXPECT_EQ(nlohmann::json::parse(*back)["criado"], old);
    EXPECT_EQ(events(screenB->text()).back().type, "volta");
    s.reset();

    s = open();
    EXPECT_EQ(s->openTickets("Cozinha").size(), 2u);
    back = s->recall("Cozinha");  // the one bumped before the restart
    ASSERT_TRUE(back);
    EXPECT_EQ(idOf(*back), t2);
    EXPECT_FALSE(s->recall("Cozinha"));
    EXPECT_FALSE(s->recall("Grelha"));
    EXPECT_EQ(s->openTickets("Cozinha").size(), 3u);
}

TEST_F(KitchenScreensTest, AReconnectGetsWhatItMissedOrStartsOver) {
    auto s = open();
    s->show(1, ticket("Cozinha", 1));
    s->show(2, ticket("TelaGrelha", 2));  // another station's event in between
    s->show(3, ticket("Cozinha", 3));
    auto first = std::make_shared<Screen>();
    s->subscribe("Cozinha", std::nullopt, first);
    auto snap = events(first->text());
    ASSERT_EQ(snap.size(), 2u);
    const uint64_t seen = snap.back().id;
    EXPECT_EQ(seen, s->lastEvent());
    first.reset();  // the screen goes away

    s->show(4, ticket("Cozinha", 4));
    s->bump("Cozinha", idOf(s->openTickets("Cozinha")[0]));
    struct Case {
        const char* what;
        std::optional<uint64_t> last;
        std::vector<std::string> types;
    };
    const uint64_t last = s->lastEvent();
    const std::vector<Case> cases = {
        {"resumes after what it saw", seen, {"ticket", "pronto"}},
        {"saw everything", last, {}},
        {"a number from the future", last + 10, {"substituir", "ticket", "ticket"}},
        {"nothing seen", std::nullopt, {"ticket", "ticket"}},
    };
    for (const auto& c : cases) {
        auto screen = std::make_shared<Screen>();
        s->subscribe("Cozinha", c.last, screen);
        std::vector<std::string> types;
        for (const auto& e : events(screen->text()))
            if (!e.type.empty()) types.push_back(e.type);
        EXPECT_EQ(types, c.types) << c.what;
    }
    // After a restart the events are read back: a screen resumes without starting over.
    s.reset();
    s = open();
    auto again = std::make_shared<Screen>();
    s->subscribe("Cozinha", seen, again);
    std::vector<std::string> types;
    for (const auto& e : events(again->text())) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"ticket", "pronto"}));
}

namespace {
nlohmann::json parsed(const std::string& json) {
    return nlohmann::json::parse(json);
}
std::vector<std::string> typesOf(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : events(text))
        if (!e.type.empty()) out.push_back(e.type);
    return out;
}
}  // namespace

TEST_F(KitchenScreensTest, LinesAreCrossedOnEveryScreenLastAcrossRestartsAndComeBackWithARecall) {
    const int64_t old = nowMs() - 7 * 60000;
    uint64_t id = 0, seen = 0;
    {
        auto s = open();
        s->show(1, ticket("Cozinha", 21, old));
        id = idOf(s->openTickets("Cozinha")[0]);
        auto a = std::make_shared<Screen>(), b = std::make_shared<Screen>();
        s->subscribe("Cozinha", std::nullopt, a);
        s->subscribe("COZINHA", std::nullopt, b);
        seen = s->lastEvent();
        struct Case {
            const char* what;
            std::string station;
            uint64_t id;
            size_t linha;
            std::optional<bool> got;
        };
        for (const auto& c :
             std::vector<Case>{{"crosses line 1", "Cozinha", id, 1, true},
                               {"again: brings it back", "cozinha", id, 1, false},
                               {"crosses it again", "Cozinha", id, 1, true},
                               {"no line 0", "Cozinha", id, 0, std::nullopt},
                               {"no line 3", "Cozinha", id, 3, std::nullopt},
                               {"another station's", "Grelha", id, 1, std::nullopt},
                               {"no such ticket", "Cozinha", 9999, 1, std::nullopt}})
            EXPECT_EQ(s->crossLine(c.station, c.id, c.linha), c.got) << c.what;
        for (auto* screen : {a.get(), b.get()}) {
            auto ev = events(screen->text());
            ASSERT_EQ(ev.size(), 4u);
            EXPECT_EQ(ev[1].type, "item");
            EXPECT_EQ(parsed(ev[1].data),
                      (nlohmann::json{{"id", id}, {"linha", 1}, {"feito", true}}));
            EXPECT_EQ(parsed(ev[2].data)["feito"], false);
            EXPECT_EQ(parsed(ev[3].data)["feito"], true);
            EXPECT_GT(ev[3].id, ev[2].id);
        }
        EXPECT_EQ(s->openTickets("Cozinha").size(), 1u);
    }
    // Read back: a fresh stream shows the states in the ticket, a resume gets the events.
    auto s = open();
    auto fresh = std::make_shared<Screen>(), resumed = std::make_shared<Screen>();
    s->subscribe("Cozinha", std::nullopt, fresh);
    s->subscribe("Cozinha", seen, resumed);
    auto shown = parsed(events(fresh->text()).at(0).data);
    EXPECT_EQ(shown["itens"][0]["feito"], true);
    EXPECT_EQ(shown["itens"][1]["feito"], false);
    EXPECT_EQ(shown["itens"][1]["produto"], "RISOTO");
    EXPECT_EQ(typesOf(resumed->text()), (std::vector<std::string>{"item", "item", "item"}));

    // The last line: the ticket leaves every screen, after its line's event.
    EXPECT_EQ(s->crossLine("Cozinha", id, 2), true);
    EXPECT_TRUE(s->openTickets("Cozinha").empty());
    auto ev = events(resumed->text());
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[3].type, "item");
    EXPECT_EQ(ev[4].type, "pronto");
    EXPECT_FALSE(s->crossLine("Cozinha", id, 1));  // done
    // Recalled with its lines' states and its age; a line brought back keeps it open.
    auto back = s->recall("Cozinha");
    ASSERT_TRUE(back);
    EXPECT_EQ(parsed(*back)["criado"], old);
    EXPECT_EQ(parsed(*back)["itens"][0]["feito"], true);
    EXPECT_EQ(parsed(*back)["itens"][1]["feito"], true);
    EXPECT_EQ(s->crossLine("Cozinha", id, 2), false);
    ASSERT_EQ(s->openTickets("Cozinha").size(), 1u);
    EXPECT_EQ(parsed(s->openTickets("Cozinha")[0])["itens"][1]["feito"], false);
    EXPECT_EQ(log, "");
}

// A file from before line states (tickets without them), and one cut between a
// ticket's last crossed line and its bump: both read, the second ticket bumped.
TEST_F(KitchenScreensTest, AFileWithoutLineStatesOrCutBeforeTheBumpIsRead) {
    const int64_t created = nowMs() - 60000;
    auto ticketChange = [&](uint64_t id, int mesa) {
        auto t = nlohmann::ordered_json::parse(
            KitchenScreens::ticketJson(id, ticket("Cozinha", mesa, created)));
        for (auto& line : t["itens"]) line.erase("feito");
        return KitchenScreens::record(
            id, nlohmann::ordered_json{{"k", "ticket"},
                                       {"e", id},
                                       {"st", "cozinha"},
                                       {"id", id},
                                       {"c", created},
                                       {"t", t.dump()},
                                       {"key", std::to_string(id) + "|" + std::to_string(created) +
                                                   "|cozinha"}}
                    .dump());
    };
    auto crossed = [](uint64_t e, uint64_t id, size_t linha) {
        return KitchenScreens::record(
            e,
            nlohmann::ordered_json{
                {"k", "item"}, {"e", e}, {"st", "cozinha"}, {"id", id}, {"l", linha}, {"f", true}}
                .dump());
    };
    writeFile(dir.path() / "TelasCozinha.log",
              ticketChange(1, 31) + ticketChange(2, 32) + crossed(3, 2, 1) + crossed(4, 2, 2));
    auto s = open();
    ASSERT_EQ(s->openTickets("Cozinha").size(), 1u);
    EXPECT_EQ(idOf(s->openTickets("Cozinha")[0]), 1u);
    auto back = s->recall("Cozinha");
    ASSERT_TRUE(back);
    EXPECT_EQ(idOf(*back), 2u);
    EXPECT_EQ(s->crossLine("Cozinha", 1, 2), true);
    EXPECT_EQ(parsed(s->openTickets("Cozinha")[0])["itens"][1]["feito"], true);
    EXPECT_EQ(log, "");
}

// The pass: one card per table's order (its tickets share the table and the time of the
// order's answer), a line per station in the pass's order, each line done when its
// station has bumped its part; bumped and recalled at the pass as any card.
TEST_F(KitchenScreensTest, APassCardFollowsEachStationsPartAcrossRestarts) {
    passes = {{"Saida", {"cozinha", "Grelha"}}};
    const int64_t at = nowMs() - 3 * 60000;
    auto s = open();
    EXPECT_EQ(s->station("SAIDA"), "Saida");
    EXPECT_TRUE(s->isPass("saida"));
    EXPECT_FALSE(s->isPass("Cozinha"));
    auto pass = std::make_shared<Screen>();
    s->subscribe("Saida", std::nullopt, pass);
    // The grill's ticket first: the kitchen's part still goes first on the card.
    s->show(1, ticket("TelaGrelha", 30, at));
    s->show(2, ticket("Cozinha", 30, at));
    s->show(3, ticket("Cozinha", 31, at + 1));
    s->show(4, ticket("Bar", 30, at));  // no station shows it
    auto cards = s->openTickets("Saida");
    ASSERT_EQ(cards.size(), 2u);
    auto card = parsed(cards[0]);
    const uint64_t cardId = card["id"];
    EXPECT_EQ(card["mesa"], 30);
    EXPECT_EQ(card["criado"], at);
    EXPECT_EQ(card["passe"], true);
    ASSERT_EQ(card["itens"].size(), 2u);
    EXPECT_EQ(card["itens"][0]["estacao"], "Cozinha");
    EXPECT_EQ(card["itens"][1]["estacao"], "Grelha");
    EXPECT_EQ(card["itens"][0]["itens"][0]["produto"], "FILÉ À PARMEGIANA");
    EXPECT_EQ(card["itens"][1]["feito"], false);
    EXPECT_EQ(parsed(cards[1])["itens"].size(), 1u);
    const uint64_t kitchen = idOf(s->openTickets("Cozinha")[0]);
    const uint64_t grill = idOf(s->openTickets("Grelha")[0]);
    EXPECT_EQ(card["itens"][0]["pedidos"], nlohmann::json::array({kitchen}));
    EXPECT_FALSE(s->crossLine("Saida", cardId, 1));  // a part follows its station only
    const uint64_t seen = s->lastEvent();

    auto states = [&] {
        std::vector<bool> out;
        for (const auto& c : s->openTickets("Saida"))
            if (idOf(c) == cardId) {
                const auto j = parsed(c);
                for (const auto& part : j["itens"]) out.push_back(part["feito"]);
            }
        return out;
    };
    // The kitchen's part done line by line; the grill's bumped, recalled, bumped.
    s->crossLine("Cozinha", kitchen, 1);
    EXPECT_EQ(states(), (std::vector<bool>{false, false}));
    s->crossLine("Cozinha", kitchen, 2);
    EXPECT_EQ(states(), (std::vector<bool>{true, false}));
    ASSERT_TRUE(s->bump("Grelha", grill));
    EXPECT_EQ(states(), (std::vector<bool>{true, true}));
    ASSERT_TRUE(s->recall("Grelha"));
    EXPECT_EQ(states(), (std::vector<bool>{true, false}));
    ASSERT_TRUE(s->bump("Grelha", grill));
    EXPECT_EQ(states(), (std::vector<bool>{true, true}));
    EXPECT_EQ(typesOf(pass->text()), (std::vector<std::string>{"ticket", "ticket", "ticket", "item",
                                                               "item", "item", "item"}));
    EXPECT_EQ(parsed(events(pass->text()).back().data),
              (nlohmann::json{{"id", cardId}, {"linha", 2}, {"feito", true}}));

    // Read back the same; a screen of the pass resumes with the parts' events.
    const auto before = s->openTickets("Saida");
    s.reset();
    s = open();
    EXPECT_EQ(s->openTickets("Saida"), before);
    auto resumed = std::make_shared<Screen>();
    s->subscribe("Saida", seen, resumed);
    EXPECT_EQ(typesOf(resumed->text()), (std::vector<std::string>{"item", "item", "item", "item"}));
    // Served: bumped at the pass, it leaves; recalled with its parts' states.
    ASSERT_TRUE(s->bump("Saida", cardId));
    EXPECT_EQ(s->openTickets("Saida").size(), 1u);
    auto back = s->recall("Saida");
    ASSERT_TRUE(back);
    EXPECT_EQ(parsed(*back)["itens"][1]["feito"], true);
    EXPECT_EQ(parsed(*back)["criado"], at);
    EXPECT_EQ(log, "");
}

TEST_F(KitchenScreensTest, ADamagedOrCutLineIsSkippedWithALogLine) {
    {
        auto s = open();
        s->show(1, ticket("Cozinha", 1));
        s->show(2, ticket("Cozinha", 2));
    }
    auto file = dir.path() / "TelasCozinha.log";
    std::string text = readFile(file);
    // Flip a byte inside the second ticket's line, and cut a third line short.
    const std::string mesa2 = R"(\"mesa\":2)";  // inside the ticket's JSON text
    size_t second = text.find(mesa2);
    ASSERT_NE(second, std::string::npos) << text;
    text[second + mesa2.size() - 1] = '7';
    text += "0badc0de {\"k\":\"ticket\",\"e\":";
    writeFile(file, text);
    auto s = open();
    EXPECT_EQ(s->openTickets("Cozinha").size(), 1u);
    EXPECT_NE(log.find("Arquivo das telas da cozinha danificado: 2 trecho(s) ilegível(is), "),
              std::string::npos)
        << log;
}

namespace {
// A line of the screens' file as it was written before it became a record log:
// "crc32-hex json" and its end.
std::string oldLine(const nlohmann::ordered_json& change) {
    std::string json = change.dump();
    char crc[16];
    std::snprintf(
        crc, sizeof crc, "%08lx ",
        ::crc32(0L, reinterpret_cast<const Bytef*>(json.data()), static_cast<uInt>(json.size())));
    return crc + json + "\n";
}
}  // namespace

// A file of checksummed lines, as the screens wrote it before, is read after an
// upgrade: every change kept (a screen resumes from its last event), the last line cut
// short by a crash ignored, and the file goes on in the record log's format.
TEST_F(KitchenScreensTest, AFileOfCheckedLinesIsReadAndConvertedKeepingTheEvents) {
    const int64_t created = nowMs() - 60000;
    auto ticketChange = [&](uint64_t id, int mesa) {
        std::string key = std::to_string(id) + "|" + std::to_string(created) + "|cozinha";
        return nlohmann::ordered_json{
            {"k", "ticket"},
            {"e", id},
            {"st", "cozinha"},
            {"id", id},
            {"c", created},
            {"t", KitchenScreens::ticketJson(id, ticket("Cozinha", mesa, created))},
            {"key", key}};
    };
    auto file = dir.path() / "TelasCozinha.log";
    writeFile(
        file,
        oldLine(ticketChange(1, 31)) + oldLine(ticketChange(2, 32)) +
            oldLine({{"k", "pronto"}, {"e", 3}, {"st", "cozinha"}, {"id", 1}, {"em", nowMs()}}) +
            oldLine(ticketChange(4, 34)).substr(0, 40));
    for (int opening = 0; opening < 2; ++opening) {  // converted, then read as converted
        auto s = open();
        EXPECT_EQ(readFile(file).rfind("TLC1", 0), 0u) << opening;
        EXPECT_EQ(s->lastEvent(), 3u) << opening;
        ASSERT_EQ(s->openTickets("Cozinha").size(), 1u) << opening;
        EXPECT_EQ(idOf(s->openTickets("Cozinha")[0]), 2u) << opening;
        auto screen = std::make_shared<Screen>();
        s->subscribe("Cozinha", 1, screen);
        std::vector<std::string> types;
        for (const auto& e : events(screen->text())) types.push_back(e.type);
        EXPECT_EQ(types, (std::vector<std::string>{"ticket", "pronto"})) << opening;
    }
    auto s = open();
    auto back = s->recall("Cozinha");  // the one bumped before the upgrade
    ASSERT_TRUE(back);
    EXPECT_EQ(idOf(*back), 1u);
    s->show(9, ticket("Cozinha", 35));
    EXPECT_EQ(idOf(s->openTickets("Cozinha").back()), 3u);  // ids go on growing
    EXPECT_EQ(log, "");
}

// The file is rewritten with the state alone by the record log's rule: bumps and
// recalls without end leave it small, the state is read back the same, and a screen
// behind the rewrite starts over.
TEST_F(KitchenScreensTest, TheFileIsRewrittenWithTheStateAloneAndReadBackTheSame) {
    auto s = open();
    for (int mesa = 1; mesa <= 3; ++mesa) s->show(mesa, ticket("TelaGrelha", mesa));
    const uint64_t before = s->lastEvent();
    const uint64_t id = idOf(s->openTickets("Grelha")[1]);
    auto file = dir.path() / "TelasCozinha.log";
    uint64_t most = 0;
    for (int i = 0; i < 15000; ++i) {  // about 2.7 MB of records
        ASSERT_TRUE(s->bump("Grelha", id));
        ASSERT_TRUE(s->recall("Grelha"));
        if (i % 100 == 0) most = std::max<uint64_t>(most, std::filesystem::file_size(file));
    }
    ASSERT_TRUE(s->bump("Grelha", id));
    // Never much past the threshold (with up to 256 KiB written ahead of the appends).
    EXPECT_LT(most, RecordLog::kCompactAfter + (512u << 10));
    const auto open1 = s->openTickets("Grelha");
    ASSERT_EQ(open1.size(), 2u);
    auto behind = std::make_shared<Screen>();
    s->subscribe("Grelha", before, behind);
    EXPECT_EQ(events(behind->text()).at(0).type, "substituir");
    const uint64_t last = s->lastEvent();
    s.reset();
    s = open();
    EXPECT_EQ(s->openTickets("Grelha"), open1);
    EXPECT_EQ(s->lastEvent(), last);
    auto back = s->recall("Grelha");  // bumped last, across the rewrite and the restart
    ASSERT_TRUE(back);
    EXPECT_EQ(idOf(*back), id);
    EXPECT_EQ(log, "");
}

// Done tickets are kept twelve hours for recall, then forgotten at the next opening;
// open ones stay whatever their age.
TEST_F(KitchenScreensTest, DoneTicketsAreForgottenAfterTwelveHoursOpenOnesNever) {
    expireHours = 48;  // open ones close only by TelaExpira (below)
    const int64_t dayAgo = nowMs() - 24 * 3600 * 1000LL;
    {
        auto s = open();
        s->show(1, ticket("Cozinha", 1, dayAgo));
        s->show(2, ticket("Cozinha", 2, dayAgo));
        s->show(3, ticket("Cozinha", 3, dayAgo));
        s->bump("Cozinha", idOf(s->openTickets("Cozinha")[0]));
    }
    // The second was bumped thirteen hours ago: a record as the store writes it.
    auto file = dir.path() / "TelasCozinha.log";
    std::string text = readFile(file);
    {
        auto s = open();
        uint64_t id = idOf(s->openTickets("Cozinha")[0]);
        std::string json = "{\"k\":\"pronto\",\"e\":" + std::to_string(s->lastEvent() + 1) +
                           ",\"st\":\"cozinha\",\"id\":" + std::to_string(id) +
                           ",\"em\":" + std::to_string(nowMs() - 13 * 3600 * 1000LL) + "}";
        uint64_t event = s->lastEvent() + 1;
        s.reset();
        std::ofstream(file, std::ios::app | std::ios::binary)
            << KitchenScreens::record(event, json);
    }
    auto s = open();
    ASSERT_EQ(s->openTickets("Cozinha").size(), 1u);  // a day old, still open
    auto back = s->recall("Cozinha");                 // the one bumped just now
    ASSERT_TRUE(back);
    EXPECT_FALSE(s->recall("Cozinha"));  // the one bumped thirteen hours ago is gone
    EXPECT_EQ(log, "");
}

// The ticket queue offers each ticket to the screens once journaled; a process killed
// with SIGKILL at any point (before or after the screens kept it, before or after the
// journal ended it) leaves each ticket on its station exactly once after the restart.
// The killed processes are this program run anew (main below), not forks, so the test
// runs under the thread sanitizer too.
TEST_F(KitchenScreensTest, KilledAnyTimeTheQueueLeavesEachTicketOnceOnTheScreens) {
    constexpr int kRounds = 8, kPerRound = 3;
    int mesa = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string folder = dir.path().string(), first = std::to_string(mesa),
                    delay = std::to_string(round);
        char* args[] = {const_cast<char*>("display_tests"),
                        const_cast<char*>("--enqueue-and-die"),
                        folder.data(),
                        first.data(),
                        delay.data(),
                        nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        mesa += kPerRound;
    }
    auto s = open();
    TicketQueue::Services services;
    services.screens = s.get();
    TicketQueue q(dir.path() / "TicketQueue", services);
    std::map<int, int> seen;
    for (const auto& station : {"Cozinha", "Grelha"})
        for (const auto& json : s->openTickets(station))
            ++seen[nlohmann::json::parse(json)["mesa"].get<int>()];
    for (int m = 0; m < mesa; ++m) EXPECT_EQ(seen[m], 1) << "mesa " << m;
    EXPECT_EQ(seen.size(), static_cast<size_t>(mesa));
}

namespace {
// The killed process of the test above: the screens and the queue of the folder (no
// printer: a ticket that is not only shown ends at once), three tickets journaled,
// then SIGKILL after `delay` milliseconds.
[[noreturn]] void enqueueAndDie(const std::filesystem::path& folder, int first, int delay) {
    std::vector<Station> stations = {{"Cozinha", {"Cozinha"}}, {"Grelha", {"TelaGrelha"}}};
    KitchenScreens s(folder, {[&stations] { return stations; }, {}, {}, {}});
    TicketQueue::Services services;
    services.screens = &s;
    // Already journaled tickets go to the screens while the queue opens.
    TicketQueue q(folder / "TicketQueue", services);
    for (int i = 0; i < 3; ++i) q.enqueue({ticket(i % 2 ? "TelaGrelha" : "Cozinha", first + i)});
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::raise(SIGKILL);
    std::abort();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--enqueue-and-die")
        enqueueAndDie(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A ticket left open longer than TelaExpira is closed by itself, as a bump would close
// it (the screens are told), and logged: on the next ticket and at a start.
TEST_F(KitchenScreensTest, TicketsOpenTooLongAreClosedByThemselves) {
    expireHours = 2;
    const int64_t hour = 3600 * 1000;
    auto s = open();
    auto screen = std::make_shared<Screen>();
    s->subscribe("Cozinha", std::nullopt, screen);
    s->show(1, ticket("Cozinha", 12, nowMs() - 3 * hour));
    ASSERT_EQ(s->openTickets("Cozinha").size(), 1u);
    uint64_t old = idOf(s->openTickets("Cozinha")[0]);
    s->show(2, ticket("TelaGrelha", 13, nowMs() - hour - 60 * 1000));
    EXPECT_TRUE(s->openTickets("Cozinha").empty());
    EXPECT_TRUE(s->openTickets("Passe").empty());
    EXPECT_EQ(s->openTickets("Grelha").size(), 1u);
    auto seen = events(screen->text());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, "pronto");
    EXPECT_EQ(idOf(seen.back().data), old);
    EXPECT_NE(log.find("Tela cozinha: 1 pedido aberto há mais de 2 h ([RESTAURANTE] TelaExpira) "
                       "fechado automaticamente\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Tela passe: 1 pedido aberto"), std::string::npos) << log;
    EXPECT_FALSE(s->recall("Cozinha") == std::nullopt);  // closed as a bump: recallable

    // At a start, with a shorter limit: the grill's ticket goes too, and stays closed.
    s.reset();
    expireHours = 1;
    log.clear();
    s = open();
    EXPECT_TRUE(s->openTickets("Grelha").empty());
    EXPECT_NE(log.find("Tela grelha: 1 pedido aberto há mais de 1 h"), std::string::npos) << log;
    s.reset();
    log.clear();
    s = open();
    EXPECT_TRUE(s->openTickets("Grelha").empty());
    EXPECT_EQ(log.find("Tela grelha"), std::string::npos) << log;
}
