// The kitchen screens over HTTP, on the app's port: the key and station checks, the
// page, and the event stream fed by orders posted through the app's interface
// (the real queue, database and spooler), bumps and recalls from any screen, a
// reconnect that resumes from Last-Event-ID, and the stream's end after TempoEventos.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "display/KitchenScreens.h"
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
    ASSERT_EQ(call("POST", url("Passe/pronto/" + cardId)).status, 200u);
    ASSERT_TRUE(pass.waitForText("event: pronto"));
    Reply back = call("POST", url("PASSE/voltar"));
    ASSERT_EQ(back.status, 200u);
    const json recalled = json::parse(back.body);
    EXPECT_EQ(recalled["id"], card["id"]);
    for (const auto& part : recalled["itens"]) EXPECT_EQ(part["feito"], true);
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
