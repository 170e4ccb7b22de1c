// Order intake, the bill from the app and the stock count over a real socket, with
// the real database and the CUPS test queues.
#include <set>
#include <thread>

#include "model/ObjectDocument.h"
#include "model/PedidoClass.h"
#include "printing/datamodule_relatorio.h"
#include "service/ServiceFixture.h"
#include "support/PrintCapture.h"
#include "tickets/TicketJournal.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;
using json = nlohmann::ordered_json;

namespace {
// The print queues watched by these tests: SetUp empties them and most waits poll them as one set.
// "Nada" and "Rejeita", used for printing failures, are deliberately outside this list.
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

// Builds one order line as the app sends it, with the parts the tests vary as parameters. Quantity
// 1.5 and price 10.25 have exact binary forms, so stored values can be compared with plain
// equality.
json lineDoc(int produto, bool novo, int impressora, std::vector<std::string> adds = {},
             const std::string& obs = "") {
    // The waiter id here is 1, while orderDoc gives the order's waiter the employee code 10. The
    // two differ so that a test can tell which one ends up in FUNC_MES.
    json l = {{"id", 0},
              {"idgarcom", 1},
              {"nomegarcom", "JOÃO"},
              {"idproduto", produto},
              {"nomeproduto", "PRODUTO " + std::to_string(produto)},
              {"quantidade", 1.5},
              {"unidade", "UN"},
              {"valorunitario", 10.25},
              {"observacao", obs},
              {"impressora", impressora},
              {"novo", novo},
              {"valortotal", 0},
              {"adicionais", json::array()}};
    // Add-on ids count from 1 within the line, but the stored numbers do not follow them: "GELO"
    // is sent with id 1 and stored as 2 when the line's key already has an add-on numbered 1.
    int id = 1;
    for (auto& a : adds)
        l["adicionais"].push_back({{"id", id++}, {"tipo", "+"}, {"descricao", a}, {"valor", 1.5}});
    return l;
}

// Builds a whole order, using the table number as the tab's id too. The opening time has zero
// seconds, which lets tests compare it with a DateTime made from hours and minutes. An overlong
// `resp` makes the order fail in the database.
json orderDoc(int mesa, std::vector<json> lines, const std::string& resp = "MARIA") {
    return {{"idconta", mesa},
            {"mesa", mesa},
            {"garcom", {{"id", 1}, {"nome", "JOÃO"}, {"idfuncionario", 10}}},
            {"hrabertura", "2024-07-15T20:30:00"},
            {"responsavel", resp},
            {"valortotal", 0},
            {"itens", lines}};
}
}  // namespace

// Fixture that runs the server with a real printing module and ticket queue. The two overrides let
// restart() tear printing down and build it again on the same ticket directory, so tickets held
// before a restart are still there after it.
class OrderTest : public ServiceFixture {
  protected:
    void SetUp() override {
        // Printers 1 and 2 and the bill printer are the ones with a queue. Printer 3 is left out,
        // and the grouped printing test relies on lines for it giving no ticket.
        start("order_tests", {},
              "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Bar\nImpressoraPrevia=Caixa\n");
        // Several checks count over whole tables without a filter, such as the totals of the
        // concurrent test, so rows left by an earlier test would make them fail.
        auto& db = dtm->FDConnection1();
        db.execute("delete from lanca_mesa");
        db.execute("delete from itens_adicionais");
        db.execute("delete from tab_balanco");
        clearJobs(kQueues);
    }
    // The printing module as the server runs it: tickets through the durable queue.
    TdtmRelatorio* printing() override {
        // Created on the first call and handed out again afterwards. The queue is started in the
        // same branch, so repeated calls cannot put a second queue on the same directory.
        if (!relatorio) {
            relatorio =
                std::make_unique<TdtmRelatorio>(*dtm, std::make_shared<report::CupsPrintSink>());
            // The tickets lie under the fixture's directory, which dropPrinting() leaves alone.
            // The queue started after a restart therefore finds what the previous one held, or
            // what whileStopped put there.
            queue = relatorio->startQueue(dir.path() / "TicketQueue");
        }
        return relatorio.get();
    }
    // The queue goes first because it was started by the printing module. The hook runs last, when
    // the fixture has no queue working on the ticket directory, so it can write to the journal
    // without a rival.
    void dropPrinting() override {
        queue.reset();
        relatorio.reset();
        if (whileStopped) whileStopped();
    }
    // Waits (up to 15 s) until the log holds `text` `times` times; answers how often.
    size_t waitLog(const std::string& text, size_t times = 1) {
        size_t found = 0;
        // 150 rounds of 100 ms give the 15 seconds. The count starts from zero each round because
        // the whole log is read again. Asking for one more than expected turns the wait into a
        // check that no further entry comes: waitLog(text, 2) == 1 means that a second one did not
        // appear in that time.
        for (int i = 0; i < 150; ++i) {
            std::string log = logText();
            found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++found;
            if (found >= times) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return found;
    }
    Reply post(const json& doc) { return client->request("POST", kApi + "Comanda", doc.dump()); }
    // Stored lines of one table in the order of their numbers, so row i of a table numbered
    // without gaps is line i + 1.
    db::ResultSet lines(int mesa) {
        return dtm->FDConnection1().query(
            "select * from lanca_mesa where codi_mes = ? order by sequ_mes",
            db::positional({mesa}));
    }
    // Gives an empty text when the answer has no "error" member. A body that is not JSON throws
    // instead and fails the test at once.
    std::string lastError(const Reply& r) { return json::parse(r.body).value("error", ""); }

    // Declared before the queue, so that it is destroyed after it, the same order that
    // dropPrinting() keeps.
    std::unique_ptr<TdtmRelatorio> relatorio;
    std::unique_ptr<TicketQueue> queue;
    std::function<void()> whileStopped;  // runs in restart() while nothing is started
};

TEST_F(OrderTest, StoresOnlyNewLinesNumberedOnAndPrintsThem) {
    auto& db = dtm->FDConnection1();
    for (int s : {1, 2})
        db.execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes) "
            "values (12, ?, 10, 1, 1)",
            db::positional({s}));
    db.execute("insert into itens_adicionais (mesa_ite, codi_ite, sequ_ite) values (12, 3, 1)");

    // The first line is marked as not new: it must be neither stored again nor printed, although
    // it names printer 2.
    Reply r = post(
        orderDoc(12, {lineDoc(10, false, 2), lineDoc(20, true, 1, {"GELO", "LIMÃO"}, "sem sal")}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"result":[true]})");
    auto rs = lines(12);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs.at(2, "SEQU_MES").asInt(), 3);
    EXPECT_EQ(rs.at(2, "PROD_MES").asInt(), 20);
    EXPECT_EQ(rs.at(2, "QUAN_MES").asDouble(), 1.5);
    EXPECT_EQ(rs.at(2, "UNIT_MES").asDouble(), 10.25);
    EXPECT_EQ(rs.at(2, "RESP_MES").asString(), "MARIA");
    EXPECT_EQ(rs.at(2, "FUNC_MES").asInt(), 10);  // the order's waiter, not the line's idgarcom
    EXPECT_EQ(rs.at(2, "ABER_MES").asDateTime(), DateTime::fromParts(2024, 7, 15, 20, 30));
    // The date column takes the day of the opening time without its hours, while ABER_MES keeps
    // both.
    EXPECT_EQ(rs.at(2, "DATA_MES").asDateTime(), DateTime::fromParts(2024, 7, 15));
    EXPECT_EQ(rs.at(2, "COMP_MES").asString(), "sem sal");
    EXPECT_EQ(rs.at(2, "IMPR_MES").asString(), "1");
    EXPECT_EQ(rs.at(2, "EMPR_MES").asInt(), 1);
    EXPECT_TRUE(rs.at(2, "CLIE_MES").isNull());
    auto adds = db.query(
        "select sequ_ite, adic_ite, desc_ite, valo_ite, stat_ite from "
        "itens_adicionais where mesa_ite = 12 and codi_ite = 3 order by 1");
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(adds.rows[1][0].asInt(), 2);
    EXPECT_EQ(adds.rows[1][2].asString(), "GELO");
    EXPECT_EQ(adds.rows[2][0].asInt(), 3);
    EXPECT_EQ(adds.rows[2][2].asString(), "LIMÃO");
    EXPECT_EQ(adds.rows[2][4].asString(), "+");

    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);  // only the new line, one ticket
    EXPECT_EQ(jobs[0].queue, "Cozinha");
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 12");
    std::string text = pdfText(jobs[0].pdf).text();
    EXPECT_NE(text.find("PRODUTO 20"), std::string::npos);
    EXPECT_NE(text.find("LIMÃO"), std::string::npos);
    EXPECT_EQ(text.find("PRODUTO 10"), std::string::npos);
}

TEST_F(OrderTest, ParameterRules) {
    // Three new lines for a number without lines: 1, 2, 3; the blank note, printer 0
    // and the waiter without an employee code are NULL; no ticket for printer 0.
    json doc = orderDoc(
        30, {lineDoc(10, true, 0, {}, "  \t "), lineDoc(11, true, 0), lineDoc(20, true, 0)});
    // Zero stands for a waiter without an employee code. Removing the opening time altogether, by
    // contrast, does not give NULL: the stored value is the default DateTime.
    doc["garcom"]["idfuncionario"] = 0;
    doc.erase("hrabertura");
    EXPECT_EQ(post(doc).body, R"({"result":[true]})");
    auto rs = lines(30);
    ASSERT_EQ(rs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rs.at(i, "SEQU_MES").asInt(), i + 1);
        EXPECT_TRUE(rs.at(i, "COMP_MES").isNull());
        EXPECT_TRUE(rs.at(i, "IMPR_MES").isNull());
        EXPECT_TRUE(rs.at(i, "FUNC_MES").isNull());
        EXPECT_EQ(rs.at(i, "ABER_MES").asDateTime(), DateTime{});  // 30/12/1899 00:00
        EXPECT_EQ(rs.at(i, "DATA_MES").asDateTime(), DateTime{});
    }
    // None for table 30 (a job of an earlier test may still land meanwhile).
    for (const auto& j : waitJobs(kQueues, 1000, 1))
        EXPECT_EQ(j.title.find("mesa 30"), std::string::npos) << j.title;

    // Tables and whether their lines get a customer. Of these four only table 5 does, and it is
    // customer 77; for the others the order must still be accepted, with the column left NULL.
    struct Customer {
        int mesa;
        bool isNull;
    } customers[] = {{5, false}, {6, true}, {7, true}, {1500, true}};
    for (auto& c : customers) {
        EXPECT_EQ(post(orderDoc(c.mesa, {lineDoc(10, true, 0)})).body, R"({"result":[true]})");
        EXPECT_EQ(lines(c.mesa).at(0, "CLIE_MES").isNull(), c.isNull) << c.mesa;
    }
    EXPECT_EQ(lines(5).at(0, "CLIE_MES").asInt(), 77);
    // The file is rewritten under the running server and the next order already uses it, without a
    // restart. The order path takes the negative company as it is, whereas the stock count turns
    // company 0 into 1.
    writeSettings(ini, dbPath, "[SERVIDOR_MOBILE]\nempresa=-4\n");
    post(orderDoc(31, {lineDoc(10, true, 0)}));
    EXPECT_EQ(lines(31).at(0, "EMPR_MES").asInt(), -4);  // as read, no range test
}

TEST_F(OrderTest, FailuresAnswerWithTheirMessagesAndStoreExactlyWhatWasReported) {
    // Bodies are kept as raw text so that malformed ones can be sent too. Member names are matched
    // by exact case: in the body with "Mesa":12 the number is not recognised and stays 0, which is
    // why the message speaks of Comanda 0.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"{nada", "Message content is not a valid JSON value."},
        {"[1,2]", "A JSON object is expected for TPedido, got [1,2]"},
        {orderDoc(-3, {lineDoc(10, true, 1)}).dump(), "Comanda -3 com código invalido!!!"},
        {R"({"Mesa":12,"Itens":[]})", "Comanda 0 com código invalido!!!"},
        {orderDoc(40, {lineDoc(10, false, 1)}).dump(), "Nenhum foi adicionado."},
        {orderDoc(40, {}).dump(), "Nenhum foi adicionado."},
        {R"({"mesa":"40"})", "Member \"mesa\" of TPedido must be a 32-bit integer"},
        {R"({"mesa":40,"itens":[{"novo":"sim"}]})",
         "Member \"novo\" of TPedidoItem must be true or false"},
        {R"({"mesa":40,"hrabertura":"2024-07-15"})",
         "Invalid parameter \"2024-07-15\". Hint: DateTime parameters must be formatted in ISO8601 "
         "(e.g. 2010-10-12T10:12:23)"},
    };
    // Sent through request() because post() takes a parsed document and could not send broken
    // JSON.
    for (const auto& c : cases) {
        Reply r = client->request("POST", kApi + "Comanda", c.body);
        EXPECT_EQ(r.status, 500u) << c.body;
        EXPECT_EQ(lastError(r), c.error) << c.body;
    }
    // Table 40 occurs in several of the cases, both with readable and with unreadable orders, and
    // none of them may have left a line.
    EXPECT_TRUE(lines(40).empty());
    // An error raised inside the operation is logged under the operation's name. A body that
    // cannot be parsed fails before the operation starts, so its message must not appear under
    // that name.
    std::string log = logText();
    EXPECT_NE(log.find("TTovakMobileServer.SetComanda: Nenhum foi adicionado."), std::string::npos);
    EXPECT_EQ(log.find("SetComanda: Message content"), std::string::npos);  // not the operation's

    // No body: the document cannot be read.
    Reply none = client->request("POST", kApi + "Comanda");
    EXPECT_EQ(none.status, 500u);
    EXPECT_EQ(none.header("content-type"), "application/json; charset=utf-8");

    // A value that does not fit (printer 10 for the one-character IMPR_MES): the whole
    // order is refused and nothing of it stays, however often the waiter resends it.
    json bad = orderDoc(41, {lineDoc(10, true, 1), lineDoc(11, true, 10), lineDoc(12, true, 1)});
    // The line that fails is the second of three, so the first had already been accepted when the
    // error came. Finding no lines after each attempt shows that the order is rolled back as a
    // whole.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Reply r = post(bad);
        EXPECT_EQ(r.status, 500u);
        EXPECT_NE(lastError(r).find("truncation"), std::string::npos) << r.body;
        std::string flat = lastError(r);  // the reason text carries the message on one line
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        // Line breaks are replaced one for one by blanks, so the reason must equal the message in
        // every other character.
        EXPECT_EQ(r.reason, flat);
        EXPECT_TRUE(lines(41).empty());
        EXPECT_TRUE(dtm->FDConnection1()
                        .query("select * from itens_adicionais where mesa_ite = 41")
                        .empty());
    }
    log = logText();
    // The failing item is logged before the operation reports the database's error, so the two
    // entries read in the order in which things happened.
    EXPECT_LT(log.find("Erro ao adicionar item: "),
              log.find("TTovakMobileServer.SetComanda: Dynamic SQL"));
    // The 31 characters of the responsible person's name do not fit their column. Failures outside
    // the item's own fields must refuse the order in the same way.
    EXPECT_EQ(post(orderDoc(42, {lineDoc(10, true, 0)}, std::string(31, 'R'))).status, 500u);
    EXPECT_TRUE(lines(42).empty());
    // Once mended, the resend stores each line once.
    bad["itens"][1]["impressora"] = 2;
    EXPECT_EQ(post(bad).body, R"({"result":[true]})");
    EXPECT_EQ(lines(41).size(), 3u);
    // Without grouping each new line is a ticket of its own: three lines for printers 1, 2 and 1
    // make three jobs, not two. Jobs from the two refused attempts would raise the count.
    EXPECT_EQ(waitJobs(kQueues, 3).size(), 3u);  // printed once stored, and only then
}

TEST_F(OrderTest, AmountsTheTabCannotSumAreRefused) {
    // New lines for printer 0, so these orders are about amounts alone and leave no tickets
    // behind.
    auto priced = [](int produto, double unit, double qty = 1) {
        json l = lineDoc(produto, true, 0);
        l["valorunitario"] = unit;
        l["quantidade"] = qty;
        return l;
    };
    // The limit lies between 9.2e9, which is accepted, and 9.3e9, which is not. The second and
    // third cases stay below it in each single figure and pass it only when worked out: 4e9 x 2.5
    // and 5e9 + 5e9 both give 1e10.
    struct Case {
        json order;
        bool stored;
    } cases[] = {
        {orderDoc(43, {priced(10, 9.3e9)}), false},                 // one line beyond the limit
        {orderDoc(44, {priced(10, 4e9, 2.5)}), false},              // quantity x price beyond it
        {orderDoc(45, {priced(10, 5e9), priced(11, 5e9)}), false},  // the tab's sum beyond it
        {orderDoc(46, {priced(10, 9.2e9)}), true},                  // just below: accepted
    };
    for (const auto& c : cases) {
        Reply r = post(c.order);
        int mesa = c.order["mesa"];
        EXPECT_EQ(r.status, c.stored ? 200u : 500u) << mesa << " " << r.body;
        EXPECT_EQ(lines(mesa).size(), c.stored ? 1u : 0u) << mesa;
        if (!c.stored) {
            EXPECT_NE(lastError(r).find("acima do limite"), std::string::npos) << r.body;
        }
    }
    // A tab already near the limit takes no more, but a correction that keeps its sum
    // does go in.
    EXPECT_EQ(post(orderDoc(46, {priced(11, 1e8)})).status, 500u);
    // 9.2e9 already stored plus 1e8 would make 9.3e9, so the order was refused although its own
    // amount is small. The check has to include what the tab already holds.
    EXPECT_EQ(lines(46).size(), 1u);
    // The first line alone would bring the tab to 9.7e9, but the second takes the same 5e8 off
    // again. The sum is therefore judged for the order as a whole and not after each line.
    EXPECT_EQ(post(orderDoc(46, {priced(11, 5e8), priced(12, 5e8, -1)})).status, 200u);
    EXPECT_EQ(lines(46).size(), 3u);
    // The tab list still answers for everyone.
    Reply list = client->get(kApi + "ListarComandas/");
    // The list sums the tabs, so one amount it could not add up would make it fail for all the
    // tables, not just for the one concerned.
    EXPECT_EQ(list.status, 200u) << list.body;
    EXPECT_NE(list.body.find("\"IdComanda\":46"), std::string::npos) << list.body;
}

TEST_F(OrderTest, PrintingFailuresAreLoggedOnceAndTheOrderStands) {
    // One queue that is not installed and one that refuses the job. The second text stops after
    // the colon, so the reason that follows it is not compared.
    struct Case {
        std::string queue;
        std::string logged;
    } cases[] = {{"Nada", "Erro ao imprimir: Impressora \"Nada\" não está instalada."},
                 {"Rejeita", "Erro ao imprimir: Impressora \"Rejeita\": "}};
    int mesa = 50;
    for (const auto& c : cases) {
        // Printer 1 is pointed at another queue while the server runs, so each failing order
        // leaves a waiting ticket on a queue of its own.
        config->Restaurante().Setimpressora1(c.queue);
        EXPECT_EQ(post(orderDoc(mesa, {lineDoc(10, true, 1)})).body, R"({"result":[true]})");
        // The number moves on after the check: the failing orders use tables 50 and 51, and the
        // order for the Bar further down gets 52.
        EXPECT_EQ(lines(mesa++).size(), 1u);
        EXPECT_EQ(waitLog(c.logged), 1u) << c.queue;
    }
    // Retried, not logged again; the other queues go on meanwhile.
    config->Restaurante().Setimpressora2("Bar");
    post(orderDoc(mesa, {lineDoc(11, true, 2)}));
    auto jobs = waitJobs({"Bar"}, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa " + std::to_string(mesa));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // past the first retries
    // Asks for a second entry and therefore waits the full time for each queue. Finding just one
    // shows that later retries of the same failure stay out of the log.
    for (const auto& c : cases) EXPECT_EQ(waitLog(c.logged, 2), 1u) << c.queue;
    // The tickets for the two failing queues are kept for another try, while the one for the Bar
    // has left the queue.
    EXPECT_EQ(queue->status().waiting, 2u);
}

TEST_F(OrderTest, SpoolerStoppedTicketsWaitThenPrintOnceInOrder) {
    // Stopped before the first order, so that no ticket can reach the printer ahead of the others.
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    std::vector<Reply> replies;
    // Sent one after the other, each waiting for its answer, which fixes the order in which the
    // tickets enter the kitchen's queue.
    for (int mesa : {55, 56, 57}) replies.push_back(post(orderDoc(mesa, {lineDoc(10, true, 1)})));
    replies.push_back(post(orderDoc(58, {lineDoc(11, true, 2)})));
    // Asks for four entries, one per ticket, and so gives unwanted ones the full 15 seconds to
    // show up. Two are expected, one for the kitchen and one for the Bar.
    size_t logged = waitLog("Erro ao imprimir: Serviço de impressão indisponível", 4);
    // Taken before the spooler comes back, because the tickets start to leave the queue once it
    // runs. The checks further down then describe the state during the outage.
    TicketQueue::Status waiting = queue->status();
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");
    for (const auto& r : replies) EXPECT_EQ(r.body, R"({"result":[true]})");
    for (int mesa : {55, 56, 57, 58}) EXPECT_EQ(lines(mesa).size(), 1u);
    for (int mesa : {55, 56, 57, 58})  // each stored order has its line
        EXPECT_EQ(waitLog("Pedido gravado: mesa " + std::to_string(mesa) + ", 1 item\r\n"), 1u);
    EXPECT_EQ(logged, 2u);  // once per queue, not per ticket
    EXPECT_EQ(waiting.waiting, 4u);
    EXPECT_GT(waiting.oldestMs, 0);

    auto jobs = waitJobs(kQueues, 4, 45);
    ASSERT_EQ(jobs.size(), 4u);
    std::vector<std::string> kitchen;
    // Order is promised within a queue, not between queues, so the Bar's job is left out of the
    // comparison.
    for (const auto& j : jobs)
        if (j.queue == "Cozinha") kitchen.push_back(j.title);
    EXPECT_EQ(kitchen,
              (std::vector<std::string>{"Impressão pedido mesa 55", "Impressão pedido mesa 56",
                                        "Impressão pedido mesa 57"}));
    // Exactly once: nothing more arrives, and nothing waits.
    EXPECT_EQ(waitJobs(kQueues, 5, 4).size(), 4u);
    EXPECT_EQ(queue->status().waiting, 0u);
    // Each ticket the log showed as held is shown as printed, once, in a line per
    // queue and look rather than one per ticket.
    waitLog("Pedidos impressos após espera na impressora \"Bar\": mesas 58");
    std::string log = logText(), cozinha;
    const std::string mark = "Pedidos impressos após espera na impressora \"Cozinha\": mesas ";
    // How many tickets share a log line depends on how many were printed in one look at the queue.
    // Joining the lines makes the result independent of that: "55, 56" and then "57" gives "55,
    // 56, 57, ", the same as one line with all three. A ticket reported twice would show as a
    // repeated number.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        cozinha += log.substr(at + mark.size(), log.find('\r', at) - at - mark.size()) + ", ";
    EXPECT_EQ(cozinha, "55, 56, 57, ") << log;
}

// A crash at the commit leaves the order's ticket journaled ahead and the waiter
// resends the order, which gets the same line numbers and products. The old ticket is
// decided before the resend is stored, even while its queue is held up, so the kitchen
// gets the order once.
TEST_F(OrderTest, AResendAfterACrashAtTheCommitPrintsOnce) {
    // The ticket planted below comes from ticketsAgrupado(), so the server is set to grouped mode
    // as well and both tickets of table 71 have the same form.
    config->Restaurante().SetAgruparItensPedido(true);
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    // An earlier ticket of the kitchen's, held by the stopped spooler, keeps the queue
    // from reaching the old ticket by itself before the resend.
    EXPECT_EQ(post(orderDoc(70, {lineDoc(10, true, 1)})).body, R"({"result":[true]})");
    // Runs inside restart() through dropPrinting(), after the old queue is gone and before a new
    // one reads the directory, just as a crash would leave the journal.
    whileStopped = [this] {
        TPedido pedido;
        // Read from the same document that is sent again later, so the planted ticket and the
        // resend agree in table and product.
        pedido.readDocument(DocReader(orderDoc(71, {lineDoc(20, true, 1)}), "TPedido"));
        // The fixture's printing module has been dropped at this point, so a separate one builds
        // the ticket. No queue is started from it, which keeps the ticket from being printed here.
        TdtmRelatorio maker(*dtm, std::make_shared<report::CupsPrintSink>());
        auto tickets = maker.ticketsAgrupado(pedido);
        // A failure here ends the lambda alone and the test goes on without the planted ticket.
        ASSERT_EQ(tickets.size(), 1u);
        tickets[0].orderLines = {{1, 20}};  // the numbers the cut-short commit would have had
        tickets[0].createdMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        // Written ahead, which is the state of a ticket whose order has not been confirmed as
        // stored. The journal object is a temporary and is gone before the restarted server opens
        // the same directory.
        TicketJournal(dir.path() / "TicketQueue").addAhead(tickets);
    };
    restart();
    EXPECT_EQ(post(orderDoc(71, {lineDoc(20, true, 1)})).body, R"({"result":[true]})");
    EXPECT_EQ(lines(71).size(), 1u);
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");

    auto jobs = waitJobs(kQueues, 2, 45);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 70");
    EXPECT_EQ(jobs[1].title, "Impressão pedido mesa 71");
    // Asks for a third job for a few seconds more: a second print of table 71 could otherwise
    // arrive after the checks above.
    EXPECT_EQ(waitJobs(kQueues, 3, 4).size(), 2u);
    EXPECT_EQ(waitLog("Pedido não gravado, descartado sem imprimir: mesa 71"), 1u) << logText();
}

TEST_F(OrderTest, GroupedModePrintsTheWholeOrderOncePerPrinter) {
    config->Restaurante().SetAgruparItensPedido(true);
    // Four lines, three of them new: products 20 and 21 share the kitchen's ticket and 11 has the
    // Bar's to itself. Product 10 also names printer 2 but is not new, so the Bar's ticket must
    // not show it.
    EXPECT_EQ(post(orderDoc(60, {lineDoc(10, false, 2), lineDoc(20, true, 1), lineDoc(11, true, 2),
                                 lineDoc(21, true, 1)}))
                  .body,
              R"({"result":[true]})");
    auto jobs = waitJobs(kQueues, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].queue, "Bar");
    std::string kitchen = pdfText(jobs[1].pdf).text();
    EXPECT_NE(kitchen.find("PRODUTO 20"), std::string::npos);
    EXPECT_NE(kitchen.find("PRODUTO 21"), std::string::npos);
    EXPECT_EQ(pdfText(jobs[0].pdf).text().find("PRODUTO 10"), std::string::npos);
}

TEST_F(OrderTest, GroupedPrintingMatchesQueuesWithoutRegardToCase) {
    // Printers 1 and 2 name the same queue in other letters: one ticket with both
    // printers' lines, each with its own add-ons.
    config->Restaurante().SetAgruparItensPedido(true);
    // The same queue as printer 1 under another spelling. Comparing names letter by letter would
    // split the order into two tickets for one printer.
    config->Restaurante().Setimpressora2("COZINHA");
    EXPECT_EQ(post(orderDoc(61, {lineDoc(20, true, 1, {"GELO"}), lineDoc(21, true, 2, {"LIMAO"}),
                                 lineDoc(22, true, 3)}))
                  .body,
              R"({"result":[true]})");
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queue, "Cozinha");
    std::string text = pdfText(jobs[0].pdf).text();
    for (const char* word : {"PRODUTO 20", "PRODUTO 21", "GELO", "LIMAO"})
        EXPECT_NE(text.find(word), std::string::npos) << word << ": " << text;
    EXPECT_EQ(text.find("PRODUTO 22"), std::string::npos);  // printer 3 has no queue
    // A second ticket for the same queue would come as a job of its own, so the test waits a
    // little longer for one.
    EXPECT_EQ(waitJobs(kQueues, 2, 2).size(), 1u);
}

TEST_F(OrderTest, ConcurrentWaitersNeverShareANumber) {
    constexpr int kClients = 16, kOrders = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // The client's number is captured by value because the loop changes it while the threads are
    // already running. The shared counter is atomic for the same reason.
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            // A connection per thread, so that the requests really overlap on the server instead
            // of queuing on one client.
            HttpClient http(server->port());
            for (int o = 0; o < kOrders; ++o) {
                // Odd clients all write to table 70; even ones get 71, 73 and so on up to 85 for
                // themselves. This tests numbering both under contention and side by side.
                int mesa = c % 2 ? 70 : 71 + c;  // half of the clients share table 70
                // The first line alternates between printers 1 and 2, the second goes to none.
                // Each order thus makes two stored lines, two add-ons and one ticket, which the
                // totals below build on.
                json doc = orderDoc(
                    mesa, {lineDoc(10, true, 1 + o % 2, {"A", "B"}), lineDoc(11, true, 0)});
                if (http.request("POST", kApi + "Comanda", doc.dump()).body ==
                    R"({"result":[true]})")
                    ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kClients * kOrders);
    auto& db = dtm->FDConnection1();
    // A table whose lowest number is 1 and whose highest equals its count has no gaps. Table 70
    // should reach 320 (8 clients x 20 orders x 2 lines) and each of the eight others 40, together
    // 640.
    auto numbering = db.query(
        "select codi_mes, count(*), min(sequ_mes), max(sequ_mes) from lanca_mesa group by 1");
    int total = 0;
    for (auto& r : numbering.rows) {
        EXPECT_EQ(r[2].asInt(), 1);
        EXPECT_EQ(r[3].asInt(), r[1].asInt());  // 1..n without gaps (the key forbids repeats)
        total += r[1].asInt();
    }
    EXPECT_EQ(total, kClients * kOrders * 2);
    // Grouped by line, so the 320 groups are the lines sent with add-ons. Two different numbers
    // from 1 to 2 in each show that parallel orders did not mix their add-ons.
    auto adds = db.query(
        "select count(*), min(sequ_ite), max(sequ_ite), count(distinct sequ_ite) "
        "from itens_adicionais group by mesa_ite, codi_ite");
    EXPECT_EQ(adds.size(), static_cast<size_t>(kClients * kOrders));
    for (auto& r : adds.rows) {  // two add-ons per line, numbered 1 and 2
        EXPECT_EQ(r[0].asInt(), 2);
        EXPECT_EQ(r[1].asInt(), 1);
        EXPECT_EQ(r[2].asInt(), 2);
    }
    // Each ticket counts once CUPS has completed its job, a few dozen a second here.
    EXPECT_EQ(waitJobs(kQueues, kClients * kOrders, 120).size(),
              static_cast<size_t>(kClients * kOrders));
}

TEST_F(OrderTest, AThousandLinesAreStored) {
    std::vector<json> many;
    // Printer 0 keeps a thousand lines from becoming a thousand print jobs.
    for (int i = 0; i < 1000; ++i) many.push_back(lineDoc(10, true, 0));
    EXPECT_EQ(post(orderDoc(80, many)).body, R"({"result":[true]})");
    auto n = dtm->FDConnection1().query(
        "select count(*), max(sequ_mes) from lanca_mesa where codi_mes = 80");
    EXPECT_EQ(n.rows[0][0].asInt(), 1000);
    EXPECT_EQ(n.rows[0][1].asInt(), 1000);
}

TEST_F(OrderTest, FirebirdGoneAndBack) {
    test::run("service firebird3.0 stop >/dev/null 2>&1");
    Reply r = post(orderDoc(90, {lineDoc(10, true, 0)}));
    // Started again before the checks, because the second order and the line count need the
    // database, as do the tests that follow.
    test::run(std::string(TMS_SOURCE_DIR) + "/scripts/firebird-start.sh");
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(logText().find("Erro ao adicionar item: "), std::string::npos);
    // Sent to the same running server, so it has to recover its connection by itself. The single
    // line found afterwards shows that the failed attempt left nothing behind.
    EXPECT_EQ(post(orderDoc(90, {lineDoc(10, true, 0)})).body, R"({"result":[true]})");
    EXPECT_EQ(lines(90).size(), 1u);
}

TEST_F(OrderTest, BillFromTheApp) {
    // Lines without a printer, so that the bill is the one job this test produces.
    post(orderDoc(5, {lineDoc(10, true, 0), lineDoc(20, true, 0)}));
    // The operation returns no value, hence the empty list instead of the [true] of the storing
    // calls.
    EXPECT_EQ(client->get(kApi + "ImprimirPreviaMesa/5").body, R"({"result":[]})");
    auto jobs = waitJobs({"Caixa"}, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão de Conta Cliente mesa: 5");

    // SetUp emptied the tabs and this test stores lines for table 5 alone, so table 6 has no bill
    // to print.
    Reply missing = client->get(kApi + "ImprimirPreviaMesa/6");
    EXPECT_EQ(missing.status, 500u);
    EXPECT_EQ(missing.reason, "Conta não encontrada!");
    // Clearing printer 1 is enough to make the bill fail, although it printed on the queue named
    // by ImpressoraPrevia. Table 5 still has its lines, so the error cannot come from a missing
    // tab.
    config->Restaurante().Setimpressora1("");
    Reply r = client->get(kApi + "ImprimirPreviaMesa/5");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.reason, "Impressora não configurada!");
    EXPECT_EQ(r.body, R"({"error":"Impressora não configurada!"})");
    EXPECT_NE(logText().find("TTovakMobileServer.ImprimirPreviaMesa: Impressora não configurada!"),
              std::string::npos);
}

TEST_F(OrderTest, StockCount) {
    // Queries anew on each call and reads the connection at that moment, so it also works after
    // the restart further down. Sorted by count and entry, new scans come last.
    auto entries = [&] {
        return dtm->FDConnection1().query(
            "select codi_tba, sequ_tba, prod_tba, quan_tba, empr_tba from tab_balanco order by 1, "
            "2");
    };
    EXPECT_EQ(client->get(kApi + "SetInventario/7891000100103/5").body, R"({"result":[true]})");
    // A quantity of zero is a valid count and must be stored like any other.
    EXPECT_EQ(client->get(kApi + "SetInventario/7891000200200/0").body, R"({"result":[true]})");
    auto rs = entries();
    ASSERT_EQ(rs.size(), 2u);
    // Count and entry number are folded into one figure: count 1 with entry 1 gives 1001, and the
    // next scan in the same count gives 1002.
    EXPECT_EQ(rs.rows[0][0].asInt() * 1000 + rs.rows[0][1].asInt(), 1001);
    EXPECT_EQ(rs.rows[1][0].asInt() * 1000 + rs.rows[1][1].asInt(), 1002);
    EXPECT_EQ(rs.rows[1][2].asInt(), 20);  // "  20 " trimmed
    EXPECT_EQ(rs.rows[1][3].asInt(), 0);

    for (const char* code : {"7891000300300", "7891000400400", "1"}) {
        Reply r = client->get(kApi + "SetInventario/" + code + "/1");
        EXPECT_EQ(r.reason, "Nenhum produto encontrado para o código de barras informado") << code;
    }
    // Codes that are not usable numbers once decoded: an SQL fragment, letters after digits, a
    // lone quote and a number too long for 64 bits. They must end in an ordinary JSON error and,
    // as the row count below confirms, write nothing.
    for (const char* code : {"1%20or%201%3D1", "123abc", "%27", "99999999999999999999"}) {
        Reply r = client->get(kApi + "SetInventario/" + code + "/1");
        EXPECT_EQ(r.status, 500u) << code;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(entries().size(), 2u);

    // A new start draws the next count; company 0 writes company 1.
    writeSettings(ini, dbPath, "[SERVIDOR_MOBILE]\nempresa=0\n");
    restart();
    EXPECT_EQ(client->get(kApi + "SetInventario/7891000100103/3").body, R"({"result":[true]})");
    rs = entries();
    // The new count starts its entries from 1 again: count 2, entry 1 gives 2001. It is the third
    // row because the two earlier scans sort before it.
    EXPECT_EQ(rs.rows[2][0].asInt() * 1000 + rs.rows[2][1].asInt(), 2001);
    EXPECT_EQ(rs.rows[2][4].asInt(), 1);
    // With company 0 configured the full list finds nothing, while the same call under the
    // fixture's settings returns products, as the next test shows.
    EXPECT_EQ(client->get(kApi + "GetProdutos/0").reason, "Nenhum produto encontrado!");
}

TEST_F(OrderTest, StockList) {
    // The result list wraps the operation's return value, which is itself a list, so the products
    // are one level further in.
    json all = json::parse(client->get(kApi + "GetProdutos/0").body)["result"][0];
    std::set<int> ids;
    for (auto& p : all) ids.insert(p["codi_pro"].get<int>());
    EXPECT_EQ(ids, (std::set<int>{10, 11, 12, 13, 20, 21, 22, 23, 25, 30}));  // inactive 12 too
    // Compares the whole text, which fixes the order of the members as well. A product without a
    // stock row has null for its stock, not zero.
    EXPECT_EQ(
        client->get(kApi + "GetProdutos/13").body,
        R"({"result":[[{"codi_pro":13,"desc_pro":"ÁGUA MINERAL","unid_pro":"UN","vend_pro":3.25,"esto_est":null}]]})");
    // Numbers are written in their shortest form, so a price of 8 has no decimals while a stock of
    // 20.5 keeps its own.
    EXPECT_EQ(
        client->get(kApi + "GetProdutos/11").body,
        R"({"result":[[{"codi_pro":11,"desc_pro":"SUCO DE LARANJA","unid_pro":"UN","vend_pro":8,"esto_est":20.5}]]})");
    Reply none = client->get(kApi + "GetProdutos/24");
    EXPECT_EQ(none.reason, "Nenhum produto encontrado!");
    EXPECT_EQ(none.body, R"({"error":"Nenhum produto encontrado!"})");
}

// Eight threads send five scans each before any count exists, so several may try to open one at
// the same moment. They must end up with one count and 40 different entry numbers; a second count,
// a repeated number or a lost scan would each change one of the three figures.
TEST_F(OrderTest, FirstScansTogetherShareOneCount) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            HttpClient http(server->port());
            for (int i = 0; i < 5; ++i) http.get(kApi + "SetInventario/7891000100103/1");
        });
    for (auto& t : threads) t.join();
    auto rs = dtm->FDConnection1().query(
        "select count(distinct codi_tba), count(*), count(distinct sequ_tba) from tab_balanco");
    EXPECT_EQ(rs.rows[0][0].asInt(), 1);
    EXPECT_EQ(rs.rows[0][1].asInt(), 40);
    EXPECT_EQ(rs.rows[0][2].asInt(), 40);
}
