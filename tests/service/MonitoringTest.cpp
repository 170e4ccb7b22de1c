// The health checks, the metrics and the status page over a real socket, with the
// real database (reached through a relay the test can cut), the CUPS test queues,
// promtool and Debian's chromium.
#include <array>
#include <cstdio>
#include <regex>
#include <thread>

#include "printing/datamodule_relatorio.h"
#include "service/ServerStatus.h"
#include "service/ServiceFixture.h"
#include "support/PrintCapture.h"
#include "support/TcpRelay.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;
using json = nlohmann::ordered_json;

namespace {

const std::string kUser = "TovakMobile", kPassword = "Rw7pLx2NcZq4VbTs9K";

// Each pair is a product and its printer number and becomes one new line. An empty list gives an
// order without lines, which the metrics test sends as the order that fails.
json orderDoc(int mesa, const std::vector<std::pair<int, int>>& produtoImpressora) {
    json itens = json::array();
    for (auto [produto, impressora] : produtoImpressora)
        itens.push_back({{"id", 0},
                         {"idgarcom", 1},
                         {"nomegarcom", "JOÃO"},
                         {"idproduto", produto},
                         {"nomeproduto", "PRODUTO " + std::to_string(produto)},
                         {"quantidade", 1},
                         {"unidade", "UN"},
                         {"valorunitario", 10},
                         {"observacao", ""},
                         {"impressora", impressora},
                         {"novo", true},
                         {"valortotal", 0},
                         {"adicionais", json::array()}});
    return {{"idconta", mesa},
            {"mesa", mesa},
            {"garcom", {{"id", 1}, {"nome", "JOÃO"}, {"idfuncionario", 10}}},
            {"hrabertura", "2024-07-15T20:30:00"},
            {"responsavel", "MARIA"},
            {"valortotal", 0},
            {"itens", itens}};
}

// The value of one sample of the metrics text (the whole name with its labels), or -1.
double sample(const std::string& metrics, const std::string& nameAndLabels) {
    // The space ends the name, so a sample whose name merely begins with the same text does not
    // match. For "tms_database_up" the line "tms_database_up 1" matches and the rest, "1", is the
    // value.
    std::string prefix = nameAndLabels + " ";
    for (size_t at = 0; at < metrics.size();) {
        size_t nl = metrics.find('\n', at);
        // On a last line without a newline, npos as the length takes the rest of the text, and the
        // next step sets the position to the end so that the loop stops.
        std::string line = metrics.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? metrics.size() : nl + 1;
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
    }
    // The values looked up here are counts, times and flags, none of them negative, so the tests
    // also use -1 to assert that a sample is absent.
    return -1;
}

}  // namespace

// A server whose settings reach Firebird through a relay, with printer 1 on a CUPS
// test queue, printer 2 on a queue CUPS does not have (its tickets wait), printer 3
// unset and the bill on another test queue.
class MonitoringTest : public ServiceFixture {
  protected:
    // The relay has to exist before start(), because the server's settings are given its port
    // instead of Firebird's own 3050.
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(3050);
        dbPort = relay->port();
        start("monitoring_tests", {},
              "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Varanda\nImpressora3=\n"
              "ImpressoraPrevia=Caixa\nAgruparItensPedido=N\n");
        dtm->FDConnection1().execute("delete from lanca_mesa");
        clearJobs({"Cozinha"});
    }
    // The order matters: the base fixture is taken down first, then the printing, which holds a
    // reference to the data module, then the modules and the data module itself. The relay is a
    // member and goes after this method has run.
    void TearDown() override {
        ServiceFixture::TearDown();
        dropPrinting();
        modules.reset();
        dtm.reset();  // its connections go before the relay does
    }
    // Made on the first call and kept, so later calls get the same object and the same running
    // queue. The data module must exist by then, and the journal lives in the test's own folder.
    TdtmRelatorio* printing() override {
        if (!relatorio) {
            relatorio =
                std::make_unique<TdtmRelatorio>(*dtm, std::make_shared<report::CupsPrintSink>());
            queue = relatorio->startQueue(dir.path() / "TicketQueue");
        }
        return relatorio.get();
    }
    // The queue was started from the report module, so it is stopped before that module is
    // destroyed.
    void dropPrinting() override {
        queue.reset();
        relatorio.reset();
    }
    ServiceMonitor* monitor() override { return &counters; }

    // An empty authorization sends no header at all, which is the case of a caller without
    // credentials, not one with a blank value.
    Reply get(const std::string& path, const std::string& authorization = "") {
        std::map<std::string, std::string> headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        return client->request("GET", path, "", headers, false);
    }
    Reply getAuthorized(const std::string& path) { return get(path, basicAuth(kUser, kPassword)); }

    // One order with a line for printer 1 and one for printer 2; waits until the first
    // has printed and the second has failed once.
    void orderForBothPrinters() {
        // Product 10 goes to printer 1 (Cozinha) and product 20 to printer 2 (Varanda), so one
        // order makes one ticket that prints and one that stays waiting.
        Reply r =
            client->request("POST", kApi + "Comanda", orderDoc(31, {{10, 1}, {20, 2}}).dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_EQ(waitJobs({"Cozinha"}, 1).size(), 1u);
        // The queue counts a ticket once it sees its job completed, a moment after the
        // capture has it.
        for (int i = 0; i < 300; ++i) {
            // Both flags start again in each round, so the two conditions must hold in the same
            // snapshot of the queue. Asking for no waiting ticket as well as a printed one keeps
            // the exact counts checked later from being read too early.
            bool printed = false, failed = false;
            for (const auto& p : queue->printerStatus()) {
                printed |= p.queue == "Cozinha" && p.printed > 0 && p.waiting == 0;
                failed |= p.queue == "Varanda" && p.failed > 0;
            }
            if (printed && failed) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the ticket for Cozinha never completed, or the one for Varanda never failed";
    }

    // Members are destroyed in reverse order, so the queue goes before the report module and both
    // before the relay and the counters. Keep that order when adding a member.
    ServiceMonitor counters;
    std::unique_ptr<TcpRelay> relay;
    std::unique_ptr<TdtmRelatorio> relatorio;
    std::unique_ptr<TicketQueue> queue;
};

// Runs a table of paths and credentials: the status page and the metrics need both the right user
// and the right password, while the health checks answer 200 even with a wrong one.
TEST_F(MonitoringTest, CredentialsGuardTheStatusPageAndTheMetricsOnly) {
    struct Case {
        const char* path;
        std::string authorization;
        unsigned status;
    };
    const std::string right = basicAuth(kUser, kPassword);
    const Case cases[] = {
        {"/livez", "", 200},
        {"/readyz", "", 200},
        {"/livez", basicAuth(kUser, "wrong"), 200},  // never asked, never judged
        {"/status", "", 401},
        {"/status", basicAuth(kUser, "wrong"), 401},
        {"/status", basicAuth("someone", kPassword), 401},
        {"/status", "Basic not-base64!", 401},
        {"/status", right, 200},
        {"/metrics", "", 401},
        {"/metrics", basicAuth(kUser, "wrong"), 401},
        {"/metrics", right, 200},
    };
    for (const auto& c : cases) {
        Reply r = get(c.path, c.authorization);
        EXPECT_EQ(r.status, c.status) << c.path << " with '" << c.authorization << "'";
        // No session is opened by any of them.
        EXPECT_EQ(r.header("pragma"), "") << c.path;
        if (r.status == 401) {
            // A refusal must carry the Basic challenge, which makes a browser ask for the
            // password, and its body must hold neither printer names nor metric names.
            EXPECT_NE(r.header("www-authenticate").find("Basic"), std::string::npos) << c.path;
            EXPECT_EQ(r.body.find("Impressora"), std::string::npos) << c.path;
            EXPECT_EQ(r.body.find("tms_"), std::string::npos) << c.path;
        }
    }
    // The health checks say that much and no more.
    EXPECT_EQ(get("/livez").body, "ok\n");
    EXPECT_EQ(get("/readyz").body, "ok\n");
    EXPECT_EQ(client->request("POST", "/livez", "", {}, false).status, 405u);
}

// Cuts the relay under a running server and restores it. Readiness must fail and recover without a
// restart, while liveness, the metrics and the status page go on answering throughout.
TEST_F(MonitoringTest, ReadyzFollowsTheDatabaseGoingAwayAndComingBack) {
    ASSERT_EQ(get("/readyz").status, 200u);
    EXPECT_EQ(get("/livez").status, 200u);

    relay->stop();  // to the server, Firebird is gone
    Reply down = get("/readyz");
    EXPECT_EQ(down.status, 503u);
    EXPECT_EQ(down.body, "database\n");
    EXPECT_EQ(get("/livez").status, 200u);  // still serving
    std::string metrics = getAuthorized("/metrics").body;
    // Zero and not -1: the sample must still be there and say that the database is down, since a
    // missing one would tell a monitor nothing.
    EXPECT_EQ(sample(metrics, "tms_database_up"), 0) << metrics;
    std::string page = getAuthorized("/status").body;
    EXPECT_NE(page.find("sem resposta"), std::string::npos);
    // Firebird's reason, after the sentence that names the setting to check.
    EXPECT_NE(page.find("Não foi possível falar com o servidor do banco de dados: confira "
                        "[CONEXAO_LOCAL] ip e porta"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Firebird: Unable to complete network request"), std::string::npos);

    relay->start();
    unsigned status = 0;
    // The server may need several attempts to reach the database again, so this polls for about 30
    // seconds at 100 ms a round and stops at the first 200.
    for (int i = 0; i < 300 && status != 200; ++i) {
        status = get("/readyz").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(sample(getAuthorized("/metrics").body, "tms_database_up"), 1);

    // Keys whose text is no number are said under "Configuração": this server's
    // AgruparItensPedido=N from the start, and a key edited while it runs.
    page = getAuthorized("/status").body;
    EXPECT_NE(page.find("[RESTAURANTE] AgruparItensPedido=&quot;N&quot; não é 0 (não) ou 1 "
                        "(sim); usado: 0."),
              std::string::npos)
        << page;
    // The key is absent from the settings at this point, and an absent key takes its default
    // without a complaint; only a text that cannot be used is reported.
    EXPECT_EQ(page.find("TempoImpressora"), std::string::npos);
    // Written while the server runs, so the next page must read the setting afresh. The text
    // "quinze" is no number, so the value in use is 15 and the page says so.
    config->file().writeString("RESTAURANTE", "TempoImpressora", "quinze");
    page = getAuthorized("/status").body;
    EXPECT_NE(page.find("<h2>Configuração</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("[RESTAURANTE] TempoImpressora=&quot;quinze&quot; não é um número "
                        "inteiro maior que zero; usado: 15."),
              std::string::npos)
        << page;
}

TEST_F(MonitoringTest, ReadyzNamesAJournalThatCannotBeWritten) {
    // The journal's file taken away: it cannot be written where the server keeps it.
    auto file = queue->journalFile();
    auto aside = file;
    // Appends to the file name instead of adding a folder level, so the file stays in its own
    // directory and the rename back restores it unchanged.
    aside += ".aside";
    std::filesystem::rename(file, aside);
    Reply r = get("/readyz");
    // Put back before the checks, so the last request of the test finds the journal in place and
    // readiness must return by itself.
    std::filesystem::rename(aside, file);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "journal\n");
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_EQ(get("/readyz").status, 200u);
}

// The exact counts below follow from the calls made here: one stored order, one failed order and
// two calls without credentials. Another request added before the metrics are read may change
// them.
TEST_F(MonitoringTest, MetricsPassPromtoolAndCountWhatHappened) {
    orderForBothPrinters();
    // One order that fails (no new line), two refused calls.
    client->request("POST", kApi + "Comanda", orderDoc(32, {}).dump());
    get("/metrics");
    get("/status");

    Reply r = getAuthorized("/metrics");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    TempDir tmp;
    writeFile(tmp.path() / "metrics.txt", r.body);
    std::string out;
    int rc = runCapturing(
        "promtool check metrics < '" + (tmp.path() / "metrics.txt").string() + "'", out);
    // Promtool must both succeed and print nothing, so its advice on names and help texts fails
    // the test as well.
    EXPECT_EQ(rc, 0) << out << "\n" << r.body;
    EXPECT_EQ(out, "") << r.body;

    const std::string& m = r.body;
    EXPECT_NE(m.find("tms_build_info{version=\""), std::string::npos);
    EXPECT_EQ(sample(m, "tms_database_up"), 1);
    EXPECT_EQ(sample(m, "tms_ticket_journal_writable"), 1);
    EXPECT_EQ(sample(m, "tms_orders_received_total{result=\"stored\"}"), 1);
    EXPECT_EQ(sample(m, "tms_orders_received_total{result=\"failed\"}"), 1);
    EXPECT_EQ(sample(m, "tms_http_requests_total{code=\"401\"}"), 2);
    EXPECT_GE(sample(m, "tms_http_requests_total{code=\"200\"}"), 1);
    double count = sample(m, "tms_http_request_duration_seconds_count");
    // At least four requests came before this one: the two orders and the two refused calls.
    EXPECT_GE(count, 4);
    // Histogram buckets are cumulative, so the one without an upper limit must hold as many
    // requests as the total count.
    EXPECT_EQ(sample(m, "tms_http_request_duration_seconds_bucket{le=\"+Inf\"}"), count);
    EXPECT_EQ(sample(m, "tms_tickets_printed_total{queue=\"Cozinha\"}"), 1);
    EXPECT_EQ(sample(m, "tms_tickets_waiting{queue=\"Cozinha\"}"), 0);
    // A time in Unix seconds this large rules out both a zero and the -1 of a missing sample.
    EXPECT_GT(sample(m, "tms_ticket_last_printed_timestamp_seconds{queue=\"Cozinha\"}"), 1.7e9);
    EXPECT_EQ(sample(m, "tms_tickets_waiting{queue=\"Varanda\"}"), 1);
    EXPECT_EQ(sample(m, "tms_tickets_printed_total{queue=\"Varanda\"}"), 0);
    EXPECT_GE(sample(m, "tms_ticket_print_failures_total{queue=\"Varanda\"}"), 1);
    // A queue that has never printed has no such sample; a zero would read as a ticket printed in
    // 1970.
    EXPECT_EQ(sample(m, "tms_ticket_last_printed_timestamp_seconds{queue=\"Varanda\"}"), -1);
    EXPECT_EQ(sample(m, "tms_cups_jobs{queue=\"Caixa\"}"), 0);
    EXPECT_EQ(sample(m, "tms_cups_jobs{queue=\"Varanda\"}"), -1);  // CUPS has no such queue
    EXPECT_GE(sample(m, "tms_tickets_oldest_age_seconds"), 0);
    // No secret in it.
    EXPECT_EQ(m.find(kPassword), std::string::npos);
}

// Loads the page in a real browser through a script that returns what it shows as JSON, then
// checks it section by section: header, server, database, printers and log.
TEST_F(MonitoringTest, StatusPageInChromiumShowsEachPrinterAndNoSecret) {
    orderForBothPrinters();
    // Lines that must never be shown as they are.
    const std::string dbPassword = config->ConexaoLocal().Senha();
    dtm->GravarLog("Conexão recusada para senha=" + dbPassword);
    dtm->GravarLog("Authorization: " + basicAuth(kUser, kPassword));
    dtm->GravarLog("Aviso com a senha do app " + kPassword + " no meio");

    std::string out;
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/status";
    std::string picture = (dir.path() / "status.png").string();
    int rc = runCapturing("node '" + std::string(TMS_SOURCE_DIR) + "/tests/web/status-page.mjs' '" +
                              url + "' '" + kUser + ":" + kPassword + "' '" + picture + "'",
                          out);
    ASSERT_EQ(rc, 0) << out;
    // Parsing starts at the first brace, so whatever the tools print before the JSON does no harm.
    json page = json::parse(out.substr(out.find('{')));
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["outside"], json::array()) << "the page asked for something elsewhere";
    EXPECT_EQ(page["refresh"], "10");
    EXPECT_FALSE(page["overflowX"].get<bool>()) << "wider than a phone's screen";
    EXPECT_TRUE(std::filesystem::file_size(picture) > 1000);
    // The documentation's picture is this page (scripts/screenshots.sh asks for it).
    if (const char* keep = std::getenv("TMS_STATUS_PICTURE"))
        std::filesystem::copy_file(picture, keep,
                                   std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(std::regex_search(page["header"].get<std::string>(),
                                  std::regex("versão \\d+\\.\\d+\\.\\d+ · no ar há \\d+ (s|min)")))
        << page["header"];

    // Rows are looked up by their label, with an empty text for a missing one, so a renamed row
    // fails its check instead of throwing.
    auto server = page["server"];
    EXPECT_NE(server.value("Formato regional", "").find("valores como 1.234,50"), std::string::npos)
        << server;
    // The age in this row changes from run to run, so only the start is compared; rfind from
    // position 0 returns 0 exactly when the text begins that way. The one waiting order is the
    // ticket for Varanda.
    EXPECT_EQ(
        server.value("Pedidos aguardando impressão", "").rfind("1 pedido, o mais antigo há ", 0),
        0u)
        << server;
    EXPECT_EQ(server.value("Diário de pedidos", "").rfind("gravável", 0), 0u) << server;

    auto database = page["database"];
    EXPECT_EQ(database.value("Situação", ""), "respondendo");
    // The port shown is the relay's, since the page must give the address from the settings.
    EXPECT_EQ(database.value("Caminho", ""),
              "127.0.0.1/" + std::to_string(relay->port()) + ":" + dbPath);
    EXPECT_TRUE(std::regex_match(database.value("Consulta simples", ""), std::regex("\\d+,\\d ms")))
        << database;

    // Each printer number with its queue and what is known of it.
    struct Expected {
        const char* number;
        const char* title;
        const char* queue;
        const char* waitingStart;  // null: no such row
        const char* cups;          // "#": a number
        const char* stateStart;
        const char* reasons;
        const char* failover;
    };
    const Expected printers[] = {
        {"1", "Impressora 1", "Cozinha", "0 pedidos", "#", "imprimindo normalmente", "—", "não"},
        {"2", "Impressora 2", "Varanda", "1 pedido, o mais antigo há ", "—",
         "fila inexistente desde ", "fila inexistente", "não"},
        {"3", "Impressora 3", "não configurada", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"0", "Conta (prévia)", "Caixa", "0 pedidos", "#", "—", "—", "—"},
    };
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(page["printers"].size(), std::size(printers)) << page["printers"];
    for (size_t i = 0; i < std::size(printers); ++i) {
        const auto& e = printers[i];
        const auto& p = page["printers"][i];
        SCOPED_TRACE(e.title);
        EXPECT_EQ(p["number"], e.number);
        EXPECT_EQ(p["title"], e.title);
        auto rows = p["rows"];
        EXPECT_EQ(rows.value("Fila", ""), e.queue);
        // A printer without a queue shows just its queue row. The loop has to go on here, because
        // the remaining expected texts are null and cannot be compared.
        if (!e.waitingStart) {
            EXPECT_EQ(rows.size(), 1u) << rows;
            continue;
        }
        EXPECT_EQ(rows.value("Aguardando", "").rfind(e.waitingStart, 0), 0u) << rows;
        std::string cups = rows.value("Trabalhos no CUPS", "");
        if (std::string(e.cups) == "#")
            EXPECT_TRUE(std::regex_match(cups, std::regex("\\d+"))) << rows;
        else
            EXPECT_EQ(cups, e.cups);
        // The queue's view of the printer (the bill's queue has had no ticket: unknown).
        EXPECT_EQ(rows.value("Estado", "").rfind(e.stateStart, 0), 0u) << rows;
        EXPECT_EQ(rows.value("Motivos", ""), e.reasons) << rows;
        EXPECT_EQ(rows.value("Reserva", ""), "—") << rows;  // none set
        EXPECT_EQ(rows.value("Desvio para a reserva", ""), e.failover) << rows;
    }

    std::string log = page["log"];
    EXPECT_NE(log.find("Conexão recusada para senha=***"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: Basic ***"), std::string::npos) << log;
    EXPECT_NE(log.find("Aviso com a senha do app *** no meio"), std::string::npos) << log;
    // The checks above prove that the three lines are shown with their secrets masked; these prove
    // that the secrets appear nowhere else in the log section.
    EXPECT_EQ(log.find(dbPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    // Dropping the six characters of "Basic " leaves the encoded pair alone, so it is found even
    // without the scheme in front of it.
    EXPECT_EQ(log.find(basicAuth(kUser, kPassword).substr(6)), std::string::npos) << log;
    EXPECT_EQ(log.find("\"itens\""), std::string::npos) << "order documents are not shown";
}

// A printer name that is no CUPS queue and no station's is "fila inexistente" before
// any ticket goes to it (the page, its reason in "Configuração", the metrics), a backup
// named so too; and a change of the settings is followed at the next look.
TEST_F(MonitoringTest, AQueueNoOneHasIsMissingFromTheStart) {
    config->Restaurante().SetReservaImpressora(1, "Varanda2");
    struct Case {
        const char* printer2;
        const char* state;  // of printer 2's card
        bool listed;        // printer 2 named in "Configuração"
        double up;          // tms_printer_up of its queue
    } cases[] = {{"Varanda", "badge bad\">fila inexistente<", true, 0},
                 {"Bar", "badge ok\">imprimindo normalmente<", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printer2);
        config->Restaurante().Setimpressora2(c.printer2);
        std::string page = getAuthorized("/status").body;
        size_t at = page.find("data-printer=\"2\"");
        ASSERT_NE(at, std::string::npos) << page;
        std::string card = page.substr(at, page.find("</article>", at) - at);
        EXPECT_NE(card.find(c.state), std::string::npos) << card;
        std::string line = "[RESTAURANTE] Impressora2=&quot;" + std::string(c.printer2) +
                           "&quot;: fila inexistente (impressora 2: não é fila do CUPS nem de "
                           "uma estação de [TELAS]); os pedidos dela não são impressos.";
        EXPECT_EQ(page.find(line) != std::string::npos, c.listed) << page;
        EXPECT_NE(page.find("[RESTAURANTE] ReservaImpressora1=&quot;Varanda2&quot;: fila "
                            "inexistente (reserva da impressora 1"),
                  std::string::npos)
            << page;
        at = page.find("data-printer=\"1\"");
        EXPECT_NE(
            page.substr(at, page.find("</article>", at) - at).find("não, reserva fila inexistente"),
            std::string::npos)
            << page;

        std::string m = getAuthorized("/metrics").body;
        EXPECT_EQ(sample(m, "tms_printer_up{queue=\"" + std::string(c.printer2) + "\"}"), c.up)
            << m;
        EXPECT_EQ(sample(m, "tms_printer_up{queue=\"Cozinha\"}"), 1) << m;
        EXPECT_EQ(sample(m, "tms_printer_up{queue=\"Varanda2\"}"), 0) << m;
    }
}
