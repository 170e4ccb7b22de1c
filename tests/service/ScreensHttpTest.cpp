// The kitchen screens over HTTP, on the app's port: the key and station checks, the
// page, and the event stream fed by orders posted through the app's interface
// (the real queue, database and spooler), bumps and recalls from any screen, a
// reconnect that resumes from Last-Event-ID, and the stream's end after TempoEventos.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "display/KitchenScreens.h"
#include "display/SpeedPage.h"
#include "printing/datamodule_relatorio.h"
#include "service/ServiceFixture.h"
#include "support/EventStreamClient.h"
#include "support/PrintCapture.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;
using json = nlohmann::json;

namespace {
const std::string kKey = "Xk3y-s3cr3ta%2F9";  // as sent in the query ("/" escaped)
const std::string kKeyValue = "Xk3y-s3cr3ta/9";
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

std::string order(int mesa, int impressora, const std::string& product) {
    return json{{"idconta", mesa},
                {"mesa", mesa},
                {"garcom", {{"id", 1}, {"nome", "JOÃO"}, {"idfuncionario", 10}}},
                {"hrabertura", "2024-07-15T20:30:00"},
                {"responsavel", "MARIA"},
                {"valortotal", 0},
                {"itens",
                 {{{"idproduto", 10},
                   {"nomeproduto", product},
                   {"quantidade", 2},
                   {"unidade", "UN"},
                   {"valorunitario", 5},
                   {"impressora", impressora},
                   {"idgarcom", 1},  // its waiter, looked up by user code
                   {"novo", true},
                   {"observacao", "bem passado"},
                   {"adicionais", {{{"descricao", "BACON"}, {"tipo", "+"}}}}}}}}
        .dump();
}

// The data of each event of a type, in order.
std::vector<json> eventsOf(const std::string& body, const std::string& type) {
    std::vector<json> out;
    std::string marker = "event: " + type + "\ndata: ";
    for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
        size_t start = at + marker.size();
        out.push_back(json::parse(body.substr(start, body.find('\n', start) - start)));
    }
    return out;
}

// The id of the last event with one.
std::string lastId(const std::string& body) {
    size_t at = body.rfind("\nid: ");
    if (body.rfind("id: ", 0) == 0 && at == std::string::npos)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    if (at == std::string::npos) return "";
    return body.substr(at + 4, body.find('\n', at) - at - 4);
}
}  // namespace

class ScreensHttpTest : public ServiceFixture {
  protected:
    void SetUp() override {
        start("screens_http_tests", {},
              "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora3=TelaGrelha\nImpressoraPrevia=Caixa\n"
              "[SERVIDOR_MOBILE]\nChaveTelas=" +
                  kKeyValue + "\n[TELAS]\nCozinha=Cozinha\nGrelha=TelaGrelha\n");
        dtm->FDConnection1().execute("delete from lanca_mesa");
        dtm->FDConnection1().execute("delete from itens_adicionais");
        clearJobs(kQueues);
    }
    TdtmRelatorio* printing() override {
        if (!relatorio) {
            relatorio =
                std::make_unique<TdtmRelatorio>(*dtm, std::make_shared<report::CupsPrintSink>());
            kitchen = startScreens(dir.path() / "TicketQueue", *dtm);
            queue = relatorio->startQueue(dir.path() / "TicketQueue", kitchen.get());
        }
        return relatorio.get();
    }
    KitchenScreens* screens() override { return kitchen.get(); }
    void dropPrinting() override {
        queue.reset();
        kitchen.reset();
        relatorio.reset();
    }
    std::string url(const std::string& rest, const std::string& key = kKey) {
        return "/telas/" + rest + (key.empty() ? "" : "?chave=" + key);
    }
    Reply call(const std::string& method, const std::string& target) {
        HttpClient c(server->port());
        return c.request(method, target, "", {}, false);
    }

    std::unique_ptr<TdtmRelatorio> relatorio;
    std::unique_ptr<KitchenScreens> kitchen;
    std::unique_ptr<TicketQueue> queue;
};

// Wrong key, no key: 403 whatever the station; the right key and an unknown station:
// 404; no key set: every address 404. Nothing of a station in those answers, and the
// key never in the log.
TEST_F(ScreensHttpTest, KeyThenStationAndNothingLeaks) {
    ASSERT_EQ(client->request("POST", kApi + "Comanda", order(21, 1, "RISOTO")).body,
              R"({"result":[true]})");
    struct Case {
        const char* what;
        std::string method, target;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"page, no key", "GET", url("Cozinha", ""), 403},
        {"page, wrong key", "GET", url("Cozinha", "Xk3y-s3cr3ta"), 403},
        {"page, key of another case", "GET", url("Cozinha", "xk3y-s3cr3ta%2F9"), 403},
        {"page, unknown station, wrong key", "GET", url("Bar", "errada"), 403},
        {"page, unknown station", "GET", url("Bar"), 404},
        {"events, no key", "GET", url("Cozinha/eventos", ""), 403},
        {"events, wrong key", "GET", url("Cozinha/eventos", "x"), 403},
        {"events, unknown station", "GET", url("Bar/eventos"), 404},
        {"bump, wrong key", "POST", url("Cozinha/pronto/1", "x"), 403},
        {"recall, no key", "POST", url("Cozinha/voltar", ""), 403},
        {"recall, unknown station", "POST", url("Bar/voltar"), 404},
        {"bump, not open", "POST", url("Cozinha/pronto/999"), 404},
        {"page", "GET", url("cozinha"), 200},
        {"page by GET only", "POST", url("Cozinha"), 405},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(r.body.find("RISOTO"), std::string::npos) << c.what;
            EXPECT_EQ(r.body.find("Cozinha"), std::string::npos) << c.what;
            EXPECT_EQ(r.body.find("mesa"), std::string::npos) << c.what;
        }
    }
    // The page: self-contained, in Portuguese, nothing from outside.
    Reply page = call("GET", url("Cozinha"));
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("lang=\"pt-BR\""), std::string::npos);
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    EXPECT_NE(page.header("content-security-policy").find("default-src 'none'"), std::string::npos);

    config->ServidorMobile().SetChaveTelas("");
    for (const auto& target : {url("Cozinha"), url("Cozinha", ""), url("Cozinha/eventos")})
        EXPECT_EQ(call("GET", target).status, 404u) << target;
    EXPECT_EQ(logText().find("s3cr3ta"), std::string::npos) << logText();
}

// An order posted through the app reaches every stream of its station; a bump on one
// screen and a recall reach all; a reconnect with Last-Event-ID gets only what came
// after; the display-only queue's ticket never reaches the spooler.
TEST_F(ScreensHttpTest, OrdersBumpsAndRecallsReachEveryScreen) {
    EventStreamClient a(server->port(), url("Cozinha/eventos")),
        b(server->port(), url("COZINHA/eventos")), grill(server->port(), url("Grelha/eventos"));
    for (auto* s : {&a, &b, &grill}) {
        ASSERT_TRUE(s->waitForText("event: inicio")) << s->head() << s->body();
        EXPECT_NE(s->head().find("text/event-stream"), std::string::npos);
        auto hello = eventsOf(s->body(), "inicio").at(0);
        EXPECT_EQ(hello["atencao"], 10);
        EXPECT_EQ(hello["atraso"], 20);
    }
    ASSERT_EQ(client->request("POST", kApi + "Comanda", order(31, 1, "FILÉ")).body,
              R"({"result":[true]})");
    ASSERT_EQ(client->request("POST", kApi + "Comanda", order(32, 3, "PICANHA")).body,
              R"({"result":[true]})");
    json ticket;
    for (auto* s : {&a, &b}) {
        ASSERT_TRUE(s->waitForText("FILÉ")) << s->body();
        auto t = eventsOf(s->body(), "ticket");
        ASSERT_EQ(t.size(), 1u);
        ticket = t[0];
    }
    EXPECT_EQ(ticket["mesa"], 31);
    EXPECT_EQ(ticket["garcom"], "JOÃO");
    EXPECT_EQ(ticket["itens"][0]["produto"], "FILÉ");
    EXPECT_EQ(ticket["itens"][0]["quantidade"], 2);
    EXPECT_EQ(ticket["itens"][0]["adicionais"][0], "BACON");
    EXPECT_EQ(ticket["itens"][0]["observacao"], "bem passado");
    ASSERT_TRUE(grill.waitForText("PICANHA"));
    EXPECT_EQ(grill.body().find("FILÉ"), std::string::npos);
    const std::string seen = lastId(a.body());

    // Bumped on one screen: gone from both. Recalled: back on both with its time.
    const std::string id = std::to_string(ticket["id"].get<uint64_t>());
    Reply bumped = call("POST", url("Cozinha/pronto/" + id));
    EXPECT_EQ(bumped.status, 200u) << bumped.body;
    EXPECT_EQ(call("POST", url("Cozinha/pronto/" + id)).status, 404u);  // done already
    Reply back = call("POST", url("Cozinha/voltar"));
    ASSERT_EQ(back.status, 200u);
    EXPECT_EQ(json::parse(back.body)["criado"], ticket["criado"]);
    for (auto* s : {&a, &b}) {
        ASSERT_TRUE(s->waitForText("event: volta")) << s->body();
        EXPECT_EQ(eventsOf(s->body(), "pronto").at(0)["id"], ticket["id"]);
        EXPECT_EQ(eventsOf(s->body(), "volta").at(0)["criado"], ticket["criado"]);
    }
    EXPECT_EQ(call("POST", url("Cozinha/voltar")).status, 404u);  // nothing more to recall

    // A screen that saw the ticket comes back: only the bump and the recall.
    EventStreamClient again(server->port(), url("Cozinha/eventos"),
                            "Last-Event-ID: " + seen + "\r\n");
    ASSERT_TRUE(again.waitForText("event: volta")) << again.body();
    EXPECT_TRUE(eventsOf(again.body(), "ticket").empty());
    EXPECT_EQ(eventsOf(again.body(), "pronto").size(), 1u);
    // The same with the page's own reconnect (a new stream, the id in the query).
    EventStreamClient byQuery(server->port(), url("Cozinha/eventos") + "&ultimo=" + seen);
    ASSERT_TRUE(byQuery.waitForText("event: volta")) << byQuery.body();
    EXPECT_TRUE(eventsOf(byQuery.body(), "ticket").empty());

    // The kitchen's ticket printed; the grill's is only shown: nothing in the spooler,
    // no printer error, and it has left the journal.
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 31");
    for (int i = 0; i < 150 && queue->status().waiting > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queue->status().waiting, 0u);
    EXPECT_EQ(waitJobs(kQueues, 2, 2).size(), 1u);
    std::string log = logText();
    EXPECT_EQ(log.find("TelaGrelha\": "), std::string::npos) << log;
    EXPECT_EQ(log.find("Erro ao imprimir"), std::string::npos) << log;
    for (const auto& p : queue->printerStatus())
        if (p.queue == "TelaGrelha") {
            EXPECT_TRUE(p.up);
            EXPECT_EQ(p.failed, 0u);
        }
    auto st = kitchen->status();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].name, "Cozinha");
    EXPECT_EQ(st[0].open, 1u);
    EXPECT_GE(st[0].screens, 2u);
}

// TempoEventos: the server ends the stream (its last chunk), and a reconnect resumes.
TEST_F(ScreensHttpTest, TheServerEndsAStreamAfterItsTime) {
    writeSettings(ini, dbPath,
                  "[SERVIDOR_MOBILE]\nChaveTelas=" + kKeyValue +
                      "\nTempoEventos=1\n[TELAS]\nCozinha=Cozinha\n",
                  dbPort);
    EventStreamClient s(server->port(), url("Cozinha/eventos"));
    ASSERT_TRUE(s.waitForText("event: inicio"));
    EXPECT_TRUE(s.waitForEnd()) << s.body();
}

// Every stream hears from the server at least every 15 s: a comment line, and the
// server's clock for the page.
TEST_F(ScreensHttpTest, AnIdleStreamGetsACommentAndTheClock) {
    EventStreamClient s(server->port(), url("Cozinha/eventos"));
    const std::string beat = ":\n\nevent: relogio\ndata: {\"agora\":";
    auto beats = [&beat](const std::string& b) {
        size_t n = 0;
        for (size_t at = b.find(beat); at != std::string::npos; at = b.find(beat, at + 1)) ++n;
        return n;
    };
    // One when the stream starts, the next within 15 s (waited for up to 25 s).
    ASSERT_TRUE(s.waitFor([&](const std::string& b) { return beats(b) >= 1; }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.waitFor([&](const std::string& b) { return beats(b) >= 2; }, 25)) << s.body();
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    auto clock = eventsOf(s.body(), "relogio").at(1);
    using namespace std::chrono;
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(clock["agora"].get<int64_t>() - now), 5000);
}

// The status page and the metrics: each station with its screens and open tickets;
// the metrics pass promtool.
TEST_F(ScreensHttpTest, StatusAndMetricsShowTheStations) {
    EventStreamClient a(server->port(), url("Cozinha/eventos"));
    ASSERT_TRUE(a.waitForText("event: inicio"));
    ASSERT_EQ(client->request("POST", kApi + "Comanda", order(51, 1, "SOPA")).body,
              R"({"result":[true]})");
    ASSERT_TRUE(a.waitForText("SOPA"));
    Reply page = client->get("/status");
    ASSERT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<h2>Telas da cozinha</h2>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("data-station=\"Cozinha\""), std::string::npos);
    EXPECT_NE(page.body.find("1 pedido, o mais antigo há"), std::string::npos);
    EXPECT_EQ(page.body.find(kKeyValue), std::string::npos);

    Reply m = client->get("/metrics");
    ASSERT_EQ(m.status, 200u);
    EXPECT_NE(m.body.find("tms_screens_connected{station=\"Cozinha\"} 1\n"), std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("tms_screens_connected{station=\"Grelha\"} 0\n"), std::string::npos);
    EXPECT_NE(m.body.find("tms_screen_tickets_open{station=\"Cozinha\"} 1\n"), std::string::npos);
    EXPECT_EQ(m.body.find(kKeyValue), std::string::npos);
    writeFile(dir.path() / "metrics.txt", m.body);
    std::string command =
        "promtool check metrics < '" + (dir.path() / "metrics.txt").string() + "' 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
}

// A line crossed out by its address (key first, then station, ticket and line), on
// every screen of its station and as the part's state on the pass, which shows one
// card for an order's tickets on two stations and is cleared by its own bump.
TEST_F(ScreensHttpTest, LinesAndThePassByTheirAddresses) {
    writeSettings(ini, dbPath,
                  "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora3=TelaGrelha\n"
                  "ImpressoraPrevia=Caixa\nAgruparItensPedido=1\n[SERVIDOR_MOBILE]\nChaveTelas=" +
                      kKeyValue +
                      "\n[TELAS]\nCozinha=Cozinha\nGrelha=TelaGrelha\n"
                      "[TELAS_PASSE]\nPasse=Cozinha, Grelha\n",
                  dbPort);
    EventStreamClient kitchenScreen(server->port(), url("Cozinha/eventos")),
        pass(server->port(), url("passe/eventos"));
    for (auto* s : {&kitchenScreen, &pass}) ASSERT_TRUE(s->waitForText("event: inicio"));
    EXPECT_EQ(eventsOf(pass.body(), "inicio").at(0)["passe"], true);
    EXPECT_EQ(eventsOf(kitchenScreen.body(), "inicio").at(0)["passe"], false);
    json doc = json::parse(order(61, 1, "FILÉ"));
    doc["itens"].push_back(doc["itens"][0]);
    doc["itens"][1]["impressora"] = 3;
    doc["itens"][1]["nomeproduto"] = "PICANHA";
    ASSERT_EQ(client->request("POST", kApi + "Comanda", doc.dump()).body, R"({"result":[true]})");
    ASSERT_TRUE(kitchenScreen.waitForText("FILÉ")) << kitchenScreen.body();
    ASSERT_TRUE(pass.waitFor([](const std::string& b) {
        auto t = eventsOf(b, "ticket");
        return !t.empty() && t.back()["itens"].size() == 2;
    })) << pass.body();
    const json card = eventsOf(pass.body(), "ticket").back();
    EXPECT_EQ(card["mesa"], 61);
    EXPECT_EQ(card["itens"][0]["estacao"], "Cozinha");
    EXPECT_EQ(card["itens"][1]["estacao"], "Grelha");
    EXPECT_EQ(card["itens"][1]["itens"][0]["produto"], "PICANHA");
    const json ticket = eventsOf(kitchenScreen.body(), "ticket").at(0);
    EXPECT_EQ(ticket["itens"][0]["feito"], false);
    const std::string id = std::to_string(ticket["id"].get<uint64_t>());
    const std::string cardId = std::to_string(card["id"].get<uint64_t>());
    const std::string grill = std::to_string(card["itens"][1]["pedidos"][0].get<uint64_t>());

    struct Case {
        const char* what;
        std::string method, target;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"wrong key", "POST", url("Cozinha/item/" + id + "/1", "x"), 403},
        {"no key", "POST", url("Cozinha/item/" + id + "/1", ""), 403},
        {"unknown station", "POST", url("Bar/item/" + id + "/1"), 404},
        {"another station's ticket", "POST", url("Grelha/item/" + id + "/1"), 404},
        {"no such ticket", "POST", url("Cozinha/item/999/1"), 404},
        {"no line 0", "POST", url("Cozinha/item/" + id + "/0"), 404},
        {"no line 2", "POST", url("Cozinha/item/" + id + "/2"), 404},
        {"not a number", "POST", url("Cozinha/item/" + id + "/x"), 404},
        {"no line given", "POST", url("Cozinha/item/" + id), 404},
        {"a pass's part", "POST", url("Passe/item/" + cardId + "/1"), 404},
        {"by POST only", "GET", url("Cozinha/item/" + id + "/1"), 405},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.target).status, c.status) << c.what;

    // The pass on /status (its card: the stations, its screen, open and ready cards) and
    // in /metrics under its name, which promtool accepts.
    auto passShows = [&](size_t open, size_t ready) {
        SCOPED_TRACE(std::to_string(open) + " open, " + std::to_string(ready) + " ready");
        std::string page = client->get("/status").body;
        size_t at = page.find("data-pass=\"Passe\"");
        ASSERT_NE(at, std::string::npos) << page;
        std::string passCard = page.substr(at, page.find("</article>", at) - at);
        for (const std::string& expected :
             {std::string("<dd>Cozinha, Grelha</dd>"), std::string("Telas conectadas</dt><dd>1<"),
              "<dt>Abertos</dt><dd>" + std::to_string(open) + (open == 1 ? " pedido" : " pedidos"),
              "<dt>Prontos para servir</dt><dd>" + std::to_string(ready) + "</dd>"})
            EXPECT_NE(passCard.find(expected), std::string::npos) << expected << "\n" << passCard;
        std::string m = client->get("/metrics").body;
        for (const std::string& sample :
             {std::string("tms_screens_connected{station=\"Passe\"} 1\n"),
              "tms_screen_tickets_open{station=\"Passe\"} " + std::to_string(open) + "\n",
              "tms_pass_tickets_ready{station=\"Passe\"} " + std::to_string(ready) + "\n"})
            EXPECT_NE(m.find(sample), std::string::npos) << sample << m;
        writeFile(dir.path() / "metrics.txt", m);
        std::string out;
        EXPECT_EQ(runCapturing("promtool check metrics < '" +
                                   (dir.path() / "metrics.txt").string() + "' 2>&1",
                               out),
                  0)
            << out;
        EXPECT_EQ(out, "");
    };
    passShows(1, 0);

    // The ticket's one line: crossed, then the ticket leaves; its part is ready.
    Reply crossed = call("POST", url("Cozinha/item/" + id + "/1"));
    ASSERT_EQ(crossed.status, 200u) << crossed.body;
    EXPECT_EQ(json::parse(crossed.body),
              (json{{"id", ticket["id"]}, {"linha", 1}, {"feito", true}}));
    ASSERT_TRUE(kitchenScreen.waitForText("event: pronto")) << kitchenScreen.body();
    EXPECT_EQ(eventsOf(kitchenScreen.body(), "item").at(0), json::parse(crossed.body));
    EXPECT_EQ(call("POST", url("Cozinha/item/" + id + "/1")).status, 404u);  // done
    ASSERT_TRUE(pass.waitForText("event: item"));
    EXPECT_EQ(eventsOf(pass.body(), "item").at(0),
              (json{{"id", card["id"]}, {"linha", 1}, {"feito", true}}));

    // The grill bumps its part: the card is ready; the pass clears it and may recall it.
    ASSERT_EQ(call("POST", url("Grelha/pronto/" + grill)).status, 200u);
    ASSERT_TRUE(pass.waitFor([](const std::string& b) { return eventsOf(b, "item").size() == 2; }));
    EXPECT_EQ(eventsOf(pass.body(), "item").at(1)["linha"], 2);
    passShows(1, 1);
    ASSERT_EQ(call("POST", url("Passe/pronto/" + cardId)).status, 200u);
    ASSERT_TRUE(pass.waitForText("event: pronto"));
    passShows(0, 0);
    Reply back = call("POST", url("PASSE/voltar"));
    ASSERT_EQ(back.status, 200u);
    const json recalled = json::parse(back.body);
    EXPECT_EQ(recalled["id"], card["id"]);
    for (const auto& part : recalled["itens"]) EXPECT_EQ(part["feito"], true);
}

// A paper fallback or a pass that names no station of [TELAS]: a line in the log and
// under "Configuração" on /status, each once, gone when the settings are put right.
TEST_F(ScreensHttpTest, FallbacksAndPassesNamingNoStationAreTold) {
    const std::string base =
        "[RESTAURANTE]\nImpressora1=Cozinha\n"
        "[SERVIDOR_MOBILE]\nChaveTelas=" +
        kKeyValue + "\n[TELAS]\nCozinha=Cozinha\nGrelha=TelaGrelha\n";
    const std::string fallbackLine =
        "[TELAS_RESERVA] Grelh=Bar: \"Grelh\" não é estação de [TELAS]; nada é impresso em "
        "\"Bar\" por ela. Confira o nome da estação.";
    const std::string passLine =
        "[TELAS_PASSE] Passe=Cozinha,Fritura: \"Fritura\" não é estação de [TELAS]; o passe "
        "\"Passe\" não mostra pedidos dela. Confira o nome da estação.";
    auto htmlOf = [](std::string t) {
        for (size_t at = t.find('"'); at != std::string::npos; at = t.find('"', at + 6))
            t.replace(at, 1, "&quot;");
        return t;
    };
    auto settingsShown = [&] {
        std::string page = client->get("/status").body;
        size_t at = page.find("<section id=\"settings\">");
        return at == std::string::npos ? "" : page.substr(at, page.find("</section>", at) - at);
    };
    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    // The good ones say nothing: a fallback of a station in another letter case, a pass
    // following both, and a pass named as a station (that station, no pass).
    writeSettings(ini, dbPath,
                  base +
                      "[TELAS_RESERVA]\ngrelha=Bar\n[TELAS_PASSE]\nPasse=cozinha, Grelha\n"
                      "Cozinha=Grelha,Nada\n",
                  dbPort);
    restart();
    EXPECT_EQ(settingsShown(), "");
    writeSettings(ini, dbPath,
                  base + "[TELAS_RESERVA]\nGrelh=Bar\n[TELAS_PASSE]\nPasse=Cozinha, Fritura\n",
                  dbPort);
    for (int i = 0; i < 200 && count(logText(), passLine) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string shown = settingsShown();
    for (const auto& line : {fallbackLine, passLine}) {
        EXPECT_EQ(count(logText(), line), 1u) << line << "\n" << logText();
        EXPECT_NE(shown.find(htmlOf(line)), std::string::npos) << line << "\n" << shown;
    }
    // Another change elsewhere: not said again. Then put right: gone from the page.
    writeSettings(ini, dbPath,
                  base +
                      "[TELAS_RESERVA]\nGrelh=Bar\n[TELAS_PASSE]\nPasse=Cozinha, Fritura\n"
                      "[RESTAURANTE]\nTelaAtraso=9\n",
                  dbPort);
    restart();
    EXPECT_EQ(count(logText(), passLine), 2u);  // a new start says it once more
    writeSettings(ini, dbPath, base + "[TELAS_RESERVA]\nGrelha=Bar\n", dbPort);
    for (int i = 0; i < 200 && !settingsShown().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(settingsShown(), "");
}

// A station's queue that CUPS does not have (printer 3, "TelaGrelha") is the station's
// and no printer: "somente tela" on the status page, with the warning that nothing of
// printer 3 prints; its state in the metrics is its screens'. Through two spooler
// outages, a recovery between: once CUPS has said it does not have the queue, its
// tickets stay on the screens while CUPS is down (not one try on paper), and the page
// still says "somente tela".
TEST_F(ScreensHttpTest, AStationsOwnQueueIsNoPrinterThroughTwoSpoolerOutages) {
    const std::string stopCups = std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh";
    const std::string startCups =
        std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null";
    auto grelha = [&] {
        for (const auto& p : queue->printerStatus())
            if (p.queue == "TelaGrelha") return p;
        return PrinterStatus{};
    };
    auto drained = [&] {
        for (int i = 0; i < 800 && queue->status().waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return queue->status().waiting == 0;
    };
    auto card = [](const std::string& page, const std::string& attribute) {
        size_t at = page.find(attribute);
        return at == std::string::npos ? "" : page.substr(at, page.find("</article>", at) - at);
    };
    auto checkShownAsScreens = [&](const std::string& when) {
        SCOPED_TRACE(when);
        std::string page = client->get("/status").body;
        std::string printer3 = card(page, "data-printer=\"3\"");
        EXPECT_NE(printer3.find("<span class=\"badge info\">somente tela</span>"),
                  std::string::npos)
            << printer3;
        EXPECT_EQ(printer3.find("badge bad"), std::string::npos) << printer3;
        EXPECT_NE(page.find("[RESTAURANTE] Impressora3=&quot;TelaGrelha&quot; não é fila do CUPS: "
                            "os pedidos da impressora 3 só aparecem nas telas da estação "
                            "&quot;Grelha&quot; ([TELAS]), nada é impresso."),
                  std::string::npos)
            << page;
        std::string station = card(page, "data-station=\"Grelha\"");
        EXPECT_NE(station.find("TelaGrelha (somente tela)"), std::string::npos) << station;
        EXPECT_NE(station.find("<dd>agora</dd>"), std::string::npos) << station;
        // Cozinha prints and is shown too: a printer.
        EXPECT_EQ(card(page, "data-station=\"Cozinha\"").find("somente tela"), std::string::npos);

        std::string m = client->get("/metrics").body;
        for (const char* family : {"tms_printer_up", "tms_ticket_print_failures_total",
                                   "tms_tickets_printed_total", "tms_failovers_total"})
            EXPECT_EQ(m.find(std::string(family) + "{queue=\"TelaGrelha\"}"), std::string::npos)
                << family << "\n"
                << m;
        EXPECT_NE(m.find("tms_printer_up{queue=\"Cozinha\"} 1\n"), std::string::npos) << m;
        EXPECT_NE(m.find("tms_screens_connected{station=\"Grelha\"} 1\n"), std::string::npos);
        EXPECT_NE(m.find("tms_screen_tickets_open{station=\"Grelha\"} "), std::string::npos);
        size_t seen = m.find("tms_screen_last_seen_timestamp_seconds{station=\"Grelha\"} ");
        ASSERT_NE(seen, std::string::npos) << m;
        EXPECT_GT(std::stod(m.substr(m.find("} ", seen) + 2)), 1.7e9);
        writeFile(dir.path() / "metrics.txt", m);
        std::string out;
        EXPECT_EQ(runCapturing("promtool check metrics < '" +
                                   (dir.path() / "metrics.txt").string() + "' 2>&1",
                               out),
                  0)
            << out;
        EXPECT_EQ(out, "");
    };

    EventStreamClient screen(server->port(), url("Grelha/eventos"));
    ASSERT_TRUE(screen.waitForText("event: inicio"));
    checkShownAsScreens("at the start");

    report::CupsPrintSink spooler;
    auto onlyShown = onlyOnScreens(*kitchen, spooler, std::chrono::seconds(0));
    for (int outage : {1, 2}) {
        SCOPED_TRACE(outage);
        bool beforeGrelha = onlyShown("TelaGrelha"), beforeCozinha = onlyShown("Cozinha");
        run(stopCups);
        bool duringGrelha = onlyShown("TelaGrelha"), duringCozinha = onlyShown("Cozinha");
        std::string product = outage == 1 ? "PICANHA" : "COSTELA";
        std::string reply =
            client->request("POST", kApi + "Comanda", order(60 + outage, 3, product)).body;
        bool shown = screen.waitForText(product);
        bool drainedWhileDown = drained();
        uint64_t failuresWhileDown = grelha().failed;
        std::string page = client->get("/status").body;
        std::string printer3 = card(page, "data-printer=\"3\"");
        run(startCups);
        EXPECT_EQ(reply, R"({"result":[true]})");
        EXPECT_TRUE(shown);
        EXPECT_TRUE(beforeGrelha);
        EXPECT_TRUE(duringGrelha);
        EXPECT_FALSE(beforeCozinha);
        EXPECT_FALSE(duringCozinha);
        EXPECT_TRUE(drainedWhileDown);
        EXPECT_EQ(failuresWhileDown, 0u);
        EXPECT_NE(printer3.find(">somente tela<"), std::string::npos) << printer3;
        EXPECT_EQ(printer3.find("badge bad"), std::string::npos) << printer3;
        checkShownAsScreens("after the spooler is back");
    }
}

// The spooler down from the start, so it never said which queues it has: a station's
// queue it has never seen (TelaChapa) and one that is its printer (Grelha, shown by
// Fritura) both show their tickets at once, neither is taken for a printer that is
// down (no log line, nothing kept as down, nothing red), and both wait, kept. Once the
// spooler answers they are decided: TelaChapa's ticket is done, Grelha's prints once.
// Then a second outage, now that the spooler has told: TelaChapa's tickets are done at
// once, and Grelha, a printer, is down as any printer.
TEST_F(ScreensHttpTest, AQueueTheSpoolerNeverConfirmedWaitsOnTheScreensUndecided) {
    const std::string stopCups = std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh";
    const std::string startCups =
        std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null";
    writeSettings(ini, dbPath,
                  "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Grelha\nImpressora3=TelaChapa\n"
                  "[SERVIDOR_MOBILE]\nChaveTelas=" +
                      kKeyValue + "\n[TELAS]\nFritura=Grelha\nChapa=TelaChapa\n",
                  dbPort);
    run(stopCups);
    restart();
    auto waiting = [&] { return queue->status().waiting; };
    auto waitFor = [&](size_t count) {
        for (int i = 0; i < 600 && waiting() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return waiting();
    };
    auto card = [](const std::string& page, const std::string& attribute) {
        size_t at = page.find(attribute);
        return at == std::string::npos ? "" : page.substr(at, page.find("</article>", at) - at);
    };
    const std::filesystem::path health = dir.path() / "TicketQueue" / TicketQueue::kHealthFile;
    EventStreamClient chapa(server->port(), url("Chapa/eventos"));
    EventStreamClient fritura(server->port(), url("Fritura/eventos"));
    ASSERT_TRUE(chapa.waitForText("event: inicio"));
    ASSERT_TRUE(fritura.waitForText("event: inicio"));
    auto post = [&](int mesa, int printer, const std::string& product) {
        EXPECT_EQ(client->request("POST", kApi + "Comanda", order(mesa, printer, product)).body,
                  R"({"result":[true]})");
    };
    post(71, 3, "PICANHA");
    post(72, 2, "COSTELA");
    EXPECT_TRUE(chapa.waitForText("PICANHA"));
    EXPECT_TRUE(fritura.waitForText("COSTELA"));
    // Past a few retries: still both waiting, and no printer down.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(TicketQueue::kUndecidedRetry);
        EXPECT_EQ(waiting(), 2u);
    }
    std::string log = logText();
    EXPECT_EQ(log.find("serviço de impressão parado"), std::string::npos) << log;
    EXPECT_EQ(log.find("Impressora \"TelaChapa\""), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::exists(health) ? readFile(health) : "", "");
    for (const auto& p : queue->printerStatus()) {
        EXPECT_TRUE(p.up) << p.queue;
        EXPECT_EQ(p.failed, 0u) << p.queue;
    }
    std::string page = client->get("/status").body;
    for (const char* printer : {"data-printer=\"2\"", "data-printer=\"3\""})
        EXPECT_EQ(card(page, printer).find("badge bad"), std::string::npos) << card(page, printer);
    EXPECT_EQ(client->get("/metrics").body.find("tms_printer_up{queue=\"TelaChapa\"}"),
              std::string::npos);

    run(startCups);
    EXPECT_EQ(waitFor(0), 0u);
    auto jobs = waitJobs({"Grelha"}, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(pdfText(jobs[0].pdf).text().find("COSTELA"), std::string::npos);
    EXPECT_EQ(waitJobs({"Grelha"}, 2, 2).size(), 1u);  // once
    page = client->get("/status").body;
    EXPECT_NE(card(page, "data-printer=\"3\"").find(">somente tela<"), std::string::npos)
        << card(page, "data-printer=\"3\"");

    // The second outage, after a restart: the spooler has told, so TelaChapa is the
    // screens' alone and Grelha a printer that is down. The restart finds TelaChapa
    // kept as down, as an earlier version of the server left it: it goes once its
    // first ticket shows that it is no printer.
    writeFile(health, "{\"queue\":\"TelaChapa\",\"fault\":1,\"words\":\"\",\"since\":1}\n");
    restart();
    ASSERT_TRUE(waitFor(0) == 0u);
    run(stopCups);
    EventStreamClient chapaAgain(server->port(), url("Chapa/eventos"));
    ASSERT_TRUE(chapaAgain.waitForText("event: inicio"));
    post(73, 3, "ALCATRA");
    EXPECT_TRUE(chapaAgain.waitForText("ALCATRA"));
    EXPECT_EQ(waitFor(0), 0u);
    EXPECT_EQ(readFile(health), "");
    post(74, 2, "MAMINHA");
    const std::string grelhaDown = "Impressora \"Grelha\": serviço de impressão parado";
    for (int i = 0; i < 600 && logText().find(grelhaDown) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = logText();
    EXPECT_NE(log.find(grelhaDown), std::string::npos) << log;
    EXPECT_EQ(log.find("Impressora \"TelaChapa\""), std::string::npos) << log;
    EXPECT_NE(readFile(health).find("\"queue\":\"Grelha\""), std::string::npos);
    run(startCups);
    EXPECT_EQ(waitFor(0), 0u);
    EXPECT_EQ(waitJobs({"Grelha"}, 2).size(), 2u);
    EXPECT_EQ(readFile(health), "");
    page = client->get("/status").body;
    EXPECT_EQ(card(page, "data-printer=\"3\"").find("badge bad"), std::string::npos);
}

namespace {
// The settings of a grill shown on a screen alone, with a paper fallback.
std::string paperSettings(const std::string& fallback, int seconds) {
    return "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Bar\nImpressora3=TelaGrelha\n"
           "ImpressoraPrevia=Caixa\nTelaSemConexao=" +
           std::to_string(seconds) + "\n[SERVIDOR_MOBILE]\nChaveTelas=" + kKeyValue +
           "\n[TELAS]\nCozinha=Cozinha\nGrelha=TelaGrelha\n[TELAS_RESERVA]\nGrelha=" + fallback +
           "\n";
}
}  // namespace

// A night as it comes: the grill's screen watched, then gone for TelaSemConexao (its new
// tickets print on the kitchen's printer, marked, and the log and /status say so), the
// fallback moved to the bar and then turned off, a restart while no screen is there, and
// the screen back: no more paper, and the printed tickets shown as printed. Each
// ticket went to paper exactly once.
TEST_F(ScreensHttpTest, AStationWithoutScreensFallsBackToPaperOnce) {
    writeSettings(ini, dbPath, paperSettings("Cozinha", 2), dbPort);
    auto post = [&](int mesa, int printer, const std::string& product) {
        ASSERT_EQ(client->request("POST", kApi + "Comanda", order(mesa, printer, product)).body,
                  R"({"result":[true]})");
    };
    // Waits (up to 10 s) for the grill's new tickets to go to paper, or not.
    auto paper = [&](bool on, int seconds = 10) {
        for (int i = 0; i < seconds * 20; ++i) {
            for (const auto& st : kitchen->status())
                if (st.name == "Grelha" && st.onPaper == on) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    {
        EventStreamClient grill(server->port(), url("Grelha/eventos"));
        ASSERT_TRUE(grill.waitForText("event: inicio"));
        post(61, 3, "PICANHA");
        ASSERT_TRUE(grill.waitForText("PICANHA"));
        EXPECT_FALSE(paper(true, 3));  // watched: never on paper, however long
    }
    // Gone: after two seconds the grill's tickets print in the kitchen too.
    ASSERT_TRUE(paper(true)) << logText();
    EXPECT_NE(logText().find("Tela Grelha sem conexão há 2 s ([RESTAURANTE] TelaSemConexao=2): "
                             "pedidos novos impressos também em Cozinha"),
              std::string::npos)
        << logText();
    Reply status = client->get("/status");
    EXPECT_NE(status.body.find("imprimindo em Cozinha</span> sem tela conectada há"),
              std::string::npos)
        << status.body;
    post(62, 3, "COSTELA");
    post(63, 3, "ALCATRA");
    // The fallback moved to the bar, then turned off.
    writeSettings(ini, dbPath, paperSettings("Bar", 2), dbPort);
    post(64, 3, "MAMINHA");
    writeSettings(ini, dbPath, paperSettings("Bar", 0), dbPort);
    post(65, 3, "FRALDINHA");
    EXPECT_TRUE(paper(false));
    // A restart with no screen: unwatched again after two seconds from the start. The
    // spooler stops (what went to paper so far printed first), a copy is made, and the
    // server restarts before it could print: it waits in the journal, and prints once
    // the spooler is back.
    writeSettings(ini, dbPath, paperSettings("Cozinha", 2), dbPort);
    ASSERT_EQ(waitJobs({"Cozinha", "Bar"}, 3).size(), 3u);
    restart();
    ASSERT_TRUE(paper(true));
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    post(66, 3, "CUPIM");
    restart();
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");
    ASSERT_TRUE(paper(true));

    // The screen back: every ticket on it, the printed ones marked so; no more paper.
    EventStreamClient back(server->port(), url("Grelha/eventos"));
    ASSERT_TRUE(back.waitForText("CUPIM")) << back.body();
    EXPECT_TRUE(paper(false));
    post(67, 3, "ACEM");
    ASSERT_TRUE(back.waitForText("ACEM"));
    std::map<std::string, bool> printed;
    for (const auto& t : eventsOf(back.body(), "ticket"))
        printed[t["itens"][0]["produto"].get<std::string>()] = t.value("impresso", false);
    const std::map<std::string, bool> expected{
        {"PICANHA", false},   {"COSTELA", true}, {"ALCATRA", true}, {"MAMINHA", true},
        {"FRALDINHA", false}, {"CUPIM", true},   {"ACEM", false}};
    EXPECT_EQ(printed, expected);
    // And so the page shows them, in the browser.
    std::string shown;
    ASSERT_EQ(runCapturing("node '" + std::string(TMS_SOURCE_DIR) +
                               "/tests/web/screen-cards.mjs' 'http://127.0.0.1:" +
                               std::to_string(server->port()) + url("Grelha") + "' 7",
                           shown),
              0)
        << shown;
    json cards = json::parse(shown.substr(shown.find('[')));
    std::map<std::string, std::string> marks;
    for (const auto& c : cards) marks[c["mesa"]] = c["impresso"];
    const std::map<std::string, std::string> expectedMarks{
        {"Mesa 61", ""}, {"Mesa 62", "impresso"}, {"Mesa 63", "impresso"}, {"Mesa 64", "impresso"},
        {"Mesa 65", ""}, {"Mesa 66", "impresso"}, {"Mesa 67", ""}};
    EXPECT_EQ(marks, expectedMarks) << shown;
    std::string log = logText();
    EXPECT_NE(log.find("Tela Grelha conectada de novo: pedidos deixam de ser impressos em Cozinha"),
              std::string::npos)
        << log;

    // On paper: each printed ticket once, marked on its first line; the kitchen's own
    // ticket, sent last, unmarked (a queue prints in order: nothing more is coming).
    post(68, 1, "SOPA");
    auto jobs = waitJobs({"Cozinha", "Bar"}, 5, 45);
    for (int i = 0; i < 150 && queue->status().waiting > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queue->status().waiting, 0u);
    jobs = waitJobs({"Cozinha", "Bar"}, 6, 1);
    std::map<std::string, std::string> onPaper;  // product: queue
    for (const auto& job : jobs) {
        PdfText page = pdfText(job.pdf);
        std::string text = page.text();
        bool marked = text.rfind("TELA SEM CONEXÃO", 0) == 0;
        for (const char* product : {"COSTELA", "ALCATRA", "MAMINHA", "CUPIM", "SOPA"})
            if (text.find(product) != std::string::npos) {
                EXPECT_EQ(onPaper.count(product), 0u) << product << " twice";
                onPaper[product] = job.queue;
                EXPECT_EQ(marked, std::string(product) != "SOPA") << text;
            }
    }
    const std::map<std::string, std::string> where{{"COSTELA", "Cozinha"},
                                                   {"ALCATRA", "Cozinha"},
                                                   {"MAMINHA", "Bar"},
                                                   {"CUPIM", "Cozinha"},
                                                   {"SOPA", "Cozinha"}};
    EXPECT_EQ(onPaper, where);
    EXPECT_EQ(jobs.size(), 5u);
}

// How fast each station works: its page (HTML and the chart as SVG) with the key,
// 403 without; the bump on /status and in the histogram of /metrics, which promtool
// accepts.
TEST_F(ScreensHttpTest, SpeedPageStatusAndHistogram) {
    EventStreamClient a(server->port(), url("Cozinha/eventos"));
    ASSERT_TRUE(a.waitForText("event: inicio"));
    ASSERT_EQ(client->request("POST", kApi + "Comanda", order(71, 1, "SOPA")).body,
              R"({"result":[true]})");
    ASSERT_TRUE(a.waitForText("SOPA"));
    const auto id = eventsOf(a.body(), "ticket").at(0)["id"].get<uint64_t>();
    ASSERT_EQ(call("POST", url("Cozinha/pronto/" + std::to_string(id))).status, 200u);

    for (std::string page : {"Cozinha/desempenho", "Cozinha/desempenho.svg"}) {
        EXPECT_EQ(call("GET", url(page, "")).status, 403u) << page;
        EXPECT_EQ(call("GET", url(page, "errada")).status, 403u) << page;
        EXPECT_EQ(call("POST", url(page)).status, 405u) << page;
    }
    EXPECT_EQ(call("GET", url("Bar/desempenho")).status, 404u);
    Reply html = call("GET", url("cozinha/desempenho"));
    ASSERT_EQ(html.status, 200u);
    EXPECT_NE(html.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(html.body.find("<h1>Desempenho: Cozinha</h1>"), std::string::npos);
    EXPECT_NE(html.body.find("1 pedido concluído; mediana "), std::string::npos) << html.body;
    EXPECT_NE(html.body.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_EQ(html.body.find(kKeyValue), std::string::npos);
    Reply svg = call("GET", url("Cozinha/desempenho.svg"));
    ASSERT_EQ(svg.status, 200u);
    EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
    // The chart is a well-formed SVG document with the one bar pair of the bump's hour.
    writeFile(dir.path() / "chart.svg", svg.body);
    EXPECT_EQ(
        std::system(("xmllint --noout '" + (dir.path() / "chart.svg").string() + "'").c_str()), 0);
    EXPECT_NE(svg.body.find("class=\"mediana\""), std::string::npos);

    Reply page = client->get("/status");
    EXPECT_NE(page.body.find("Tempo até pronto (hoje)</dt><dd>1 pedido pronto; mediana "),
              std::string::npos)
        << page.body;
    Reply m = client->get("/metrics");
    EXPECT_NE(m.body.find("# TYPE tms_screen_ticket_seconds histogram\n"), std::string::npos);
    EXPECT_NE(m.body.find("tms_screen_ticket_seconds_bucket{station=\"Cozinha\",le=\"60\"} 1\n"),
              std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("tms_screen_ticket_seconds_count{station=\"Cozinha\"} 1\n"),
              std::string::npos);
    EXPECT_NE(m.body.find("tms_screen_ticket_seconds_count{station=\"Grelha\"} 0\n"),
              std::string::npos);
    writeFile(dir.path() / "metrics.txt", m.body);
    std::string command =
        "promtool check metrics < '" + (dir.path() / "metrics.txt").string() + "' 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
}

// The speed page in Debian's chromium, on a week of bumps kept from before a restart:
// both charts drawn with a pair of bars per hour (the slowest tenth's no lower than the
// median's), the tables as the figures say, nothing asked of anywhere else, no
// sideways scrolling. The documentation's picture is this page (TMS_SPEED_PICTURE).
TEST_F(ScreensHttpTest, SpeedPageInChromium) {
    const auto folder = dir.path() / "TicketQueue";
    {
        StationSpeed speed(folder, {});
        uint64_t id = 0, seed = 7;
        auto next = [&seed](uint64_t range) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % range;
        };
        const int64_t today = speed.todayStartMs(), now = nowMs();
        // The six days before: lunch and dinner, slower at the peaks.
        for (int day = 1; day <= 6; ++day)
            for (int hour : {11, 12, 13, 14, 18, 19, 20, 21, 22}) {
                const int64_t start = today - day * 86400000ll + hour * 3600000ll;
                const int peak = hour == 12 || hour == 20 ? 9 : 4;
                for (uint64_t i = 0, n = 4 + next(8); i < n; ++i) {
                    int64_t taken = start + static_cast<int64_t>(next(3500000));
                    int64_t took =
                        60000ll * (2 + peak / 2) + static_cast<int64_t>(next(60000 * peak));
                    speed.record("Cozinha", ++id, taken, taken + took);
                }
            }
        // Today so far: a ticket every seven minutes.
        for (int64_t taken = now - 3600000; taken < now - 600000 && taken >= today; taken += 420000)
            speed.record("Cozinha", ++id, taken,
                         taken + 240000 + static_cast<int64_t>(next(300000)));
    }
    restart();
    const StationSpeed& speed = kitchen->speed();
    const auto week = speed.report("Cozinha", speed.keptFromMs());
    ASSERT_GT(week.all.count, 200u);

    std::string out;
    std::string picture = (dir.path() / "speed.png").string();
    std::string address =
        "http://127.0.0.1:" + std::to_string(server->port()) + url("Cozinha/desempenho");
    int rc = runCapturing("node '" + std::string(TMS_SOURCE_DIR) + "/tests/web/speed-page.mjs' '" +
                              address + "' '" + picture + "'",
                          out);
    ASSERT_EQ(rc, 0) << out;
    json page = json::parse(out.substr(out.find('{')));
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["requests"].size(), 1u) << page["requests"];  // the page alone
    EXPECT_FALSE(page["overflowX"].get<bool>());
    ASSERT_EQ(page["sections"].size(), 2u);
    EXPECT_EQ(page["sections"][0]["title"], "Hoje");
    auto shown = page["sections"][1];
    EXPECT_EQ(shown["title"], "Últimos 7 dias");
    EXPECT_EQ(shown["total"].get<std::string>().rfind(std::to_string(week.all.count) +
                                                          " pedidos concluídos; mediana " +
                                                          speedDuration(week.all.median),
                                                      0),
              0u)
        << shown["total"];
    json rows = json::array();
    size_t hours = 0;
    for (size_t h = 0; h < 24; ++h) {
        const auto& f = week.hours[h];
        if (!f.count) continue;
        ++hours;
        rows.push_back({std::to_string(h) + " h", std::to_string(f.count), speedDuration(f.median),
                        speedDuration(f.p90)});
    }
    EXPECT_EQ(shown["rows"], rows);
    ASSERT_EQ(shown["bars"].size(), 2 * hours);
    for (size_t i = 0; i + 1 < shown["bars"].size(); i += 2) {
        auto slow = shown["bars"][i], median = shown["bars"][i + 1];
        EXPECT_EQ(slow["kind"], "p90");
        EXPECT_EQ(median["kind"], "mediana");
        EXPECT_GT(median["height"].get<int>(), 0) << median;
        EXPECT_GE(slow["height"].get<int>(), median["height"].get<int>()) << slow << median;
    }
    if (const char* keep = std::getenv("TMS_SPEED_PICTURE"))
        std::filesystem::copy_file(picture, keep,
                                   std::filesystem::copy_options::overwrite_existing);
}
