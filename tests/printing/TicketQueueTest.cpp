// The ticket journal and queue against the real spooler: tickets resumed from the
// journal, a ticket past its age limit dropped with a log line, a record cut short
// by a crash ignored, a ticket journaled ahead of a commit printed only if its order
// is stored, the bill in turn with the tickets, and tickets that keep
// printing while orders arrive without a pause.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "support/PrintCapture.h"
#include "support/PrintingFixture.h"
#include "support/TestSupport.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;

namespace {
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

KitchenTicket ticket(const std::string& printer, int mesa, const std::string& product,
                     int64_t createdMs = 0) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    t.createdMs = createdMs;
    t.lines.push_back({1, printer, mesa, "MARIA", "10", product, 2, "UN", 10, "ANA", ""});
    t.addOns.push_back({1, "GELO", "+"});
    return t;
}

int64_t minutesAgo(int minutes) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
           int64_t{minutes} * 60000;
}
}  // namespace

class TicketQueueTest : public PrintingFixture {
  protected:
    static void SetUpTestSuite() { dbPath = freshDatabase("ticket_queue_tests"); }
    void SetUp() override {
        openModules(dbPath,
                    "[RESTAURANTE]\nImpressora1=Cozinha\nImpressoraPrevia=Caixa\n"
                    "ValidadeTicket=20\n",
                    "ServerLogs");
        dtm->FDConnection1().execute("delete from lanca_mesa");
        clearJobs(kQueues);
    }
    std::unique_ptr<TicketQueue> open() {
        auto q = std::make_unique<TicketQueue>(
            folder,
            TicketQueue::Services{
                printing->router(nullptr), [this](const std::string& m) { dtm->GravarLog(m); },
                [this] { return config->Restaurante().ValidadeTicket(); },
                [this](const KitchenTicket& t) { return printing->orderStored(t); },
                [this](const std::string& q) { return printing->backupOf(q); },
                [this] { return config->Restaurante().TempoImpressora(); },
                [this] { return printing->printerQueues(); }});
        printing->setQueue(q.get());
        return q;
    }
    std::string logText() { return readFile(dtm->log().currentFile()); }

    static inline std::string dbPath;
    std::filesystem::path folder = dir.path() / "TicketQueue";
};

TEST_F(TicketQueueTest, JournaledTicketsResumeAndOldOnesAreDroppedWithALogLine) {
    {
        TicketJournal journal(folder);
        journal.add({ticket("Cozinha", 12, "FILE VELHO", minutesAgo(21)),
                     ticket("Cozinha", 13, "SUCO NOVO", minutesAgo(19))});
    }
    auto q = open();
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 13");
    EXPECT_NE(pdfText(jobs[0].pdf).text().find("SUCO NOVO"), std::string::npos);
    EXPECT_EQ(waitJobs(kQueues, 2, 3).size(), 1u);  // the old one never prints
    std::string log = logText();
    EXPECT_NE(log.find("Pedido descartado sem imprimir após 20 minutos: mesa 12, impressora "
                       "\"Cozinha\": 2 x FILE VELHO"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SUCO NOVO"), std::string::npos);
    q->stop(std::chrono::seconds(2));
    EXPECT_TRUE(TicketJournal(folder).takeRecovered().empty());  // both ended
}

TEST_F(TicketQueueTest, ARecordCutShortIsIgnoredAndTheJournalGoesOn) {
    {
        TicketJournal journal(folder);
        journal.add({ticket("Cozinha", 21, "INTEIRO", minutesAgo(0))});
    }
    {
        // A crash in the middle of the next append.
        std::string torn = TicketJournal::record(99, ticket("Cozinha", 22, "CORTADO"));
        std::ofstream out(folder / "tickets.journal", std::ios::binary | std::ios::app);
        out.write(torn.data(), static_cast<std::streamsize>(torn.size() / 2));
    }
    auto q = open();
    q->enqueue({ticket("Cozinha", 23, "DEPOIS")});
    auto jobs = waitJobs(kQueues, 2);
    ASSERT_EQ(jobs.size(), 2u) << (jobs.empty() ? "" : jobs[0].title) << logText();
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 21");
    EXPECT_EQ(jobs[1].title, "Impressão pedido mesa 23");
    EXPECT_EQ(waitJobs(kQueues, 3, 3).size(), 2u);
    q->stop(std::chrono::seconds(2));
    EXPECT_TRUE(TicketJournal(folder).takeRecovered().empty());
}

TEST_F(TicketQueueTest, EveryFieldOfATicketComesBackFromTheJournal) {
    const std::vector<std::string> texts = {
        "",         "FILÉ À PARMEGIANA", "sem \"sal\"", "C:\\cozinha", "linha 1\nlinha 2\tfim",
        "\x01\x1f", "caf\xe9 (Latin-1)", "€ 😀"};
    std::vector<KitchenTicket> tickets;
    for (size_t i = 0; i < texts.size(); ++i) {
        KitchenTicket t = ticket(texts[i], -static_cast<int>(i), texts[i], 1765432109876 + i);
        t.grouped = i % 2;
        t.lines.push_back({2, texts[i], 7, texts[i], "0042", texts[i], 0.1 * i + 1e-9, texts[i], -1,
                           texts[i], texts[i]});
        t.addOns.push_back({2, texts[i], texts[i]});
        if (i == 5) t.orderLines = {{3, 401}, {4, -2}};
        tickets.push_back(t);
    }
    std::vector<uint64_t> seqs;
    {
        TicketJournal journal(folder);
        seqs = journal.add(tickets);
    }
    auto back = TicketJournal(folder).takeRecovered();
    ASSERT_EQ(back.size(), tickets.size());
    for (size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_EQ(back[i].seq, seqs[i]);
        // The same record again: every field read back as written.
        EXPECT_EQ(TicketJournal::record(1, back[i].ticket), TicketJournal::record(1, tickets[i]))
            << texts[i];
    }
    EXPECT_EQ(back[2].ticket.lines[1].obs, "sem \"sal\"");
    EXPECT_EQ(back[4].ticket.lines[1].garcom, "linha 1\nlinha 2\tfim");
    EXPECT_EQ(back[6].ticket.lines[1].descrProduto, "café (Latin-1)");
    EXPECT_EQ(back[3].ticket.lines[1].quantidade, 0.1 * 3 + 1e-9);
    EXPECT_EQ(back[7].ticket.createdMs, 1765432109883);
}

TEST_F(TicketQueueTest, AfterCrashesTheJournalKeepsEveryTicketInOrderAndNoSpaceWrittenAhead) {
    // A process that journals the tickets and dies without closing anything.
    auto crashAfter = [this](const std::vector<KitchenTicket>& tickets) {
        pid_t pid = ::fork();
        if (pid == 0) {
            TicketJournal journal(folder);
            journal.add(tickets);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
    };
    auto a = ticket("Cozinha", 31, "A"), b = ticket("Bar", 32, "B"), c = ticket("Cozinha", 33, "C");
    crashAfter({a});
    // What a crash leaves: the record, then zeros up to the space written ahead.
    EXPECT_GT(std::filesystem::file_size(folder / "tickets.journal"),
              TicketJournal::record(1, a).size());
    crashAfter({b});
    std::string expected;
    {
        TicketJournal journal(folder);
        auto back = journal.takeRecovered();
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].ticket.mesa, 31);
        EXPECT_EQ(back[1].ticket.mesa, 32);
        EXPECT_LT(back[0].seq, back[1].seq);
        uint64_t seqC = journal.add({c}).at(0);
        EXPECT_GT(seqC, back[1].seq);
        expected = TicketJournal::record(back[0].seq, a) + TicketJournal::record(back[1].seq, b) +
                   TicketJournal::record(seqC, c);
    }
    // Closed: exactly the records, nothing after them.
    std::string file = readFile(folder / "tickets.journal");
    EXPECT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected);
}

TEST_F(TicketQueueTest, AfterACrashATicketJournaledAheadPrintsOnlyIfItsOrderIsStored) {
    // Table 41 has the order's lines; table 42 has its number with another product;
    // 43 and 44 have none, but the ticket of 43 was confirmed after its commit.
    dtm->FDConnection1().execute(
        "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes) select 41, 1, "
        "10, 1, 1 from rdb$database union all select 41, 2, 11, 1, 1 from rdb$database union all "
        "select 42, 1, 11, 1, 1 from rdb$database");
    auto ahead = [](int mesa, std::vector<OrderLine> lines) {
        KitchenTicket t = ticket("Cozinha", mesa, "PRATO " + std::to_string(mesa), minutesAgo(0));
        t.orderLines = std::move(lines);
        return t;
    };
    {
        TicketJournal journal(folder);
        journal.addAhead({ahead(41, {{1, 10}, {2, 11}})});
        journal.addAhead({ahead(42, {{1, 10}})});
        journal.confirm(journal.addAhead({ahead(43, {{1, 10}})}));
        journal.addAhead({ahead(44, {{1, 10}})});
    }
    {
        // Read and rewritten once more before the queue reads it: the states hold.
        auto back = TicketJournal(folder).takeRecovered();
        ASSERT_EQ(back.size(), 4u);
        EXPECT_EQ(back[0].ticket.orderLines.size(), 2u);
        EXPECT_TRUE(back[2].ticket.orderLines.empty());
    }
    auto q = open();
    // After the start: an order that did not commit, and one that did.
    q->cancel(q->prepare({ahead(45, {{9, 10}})}));
    q->confirm(q->prepare({ahead(46, {{9, 10}})}));
    auto jobs = waitJobs(kQueues, 3);
    ASSERT_EQ(jobs.size(), 3u) << logText();
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 41");
    EXPECT_EQ(jobs[1].title, "Impressão pedido mesa 43");
    EXPECT_EQ(jobs[2].title, "Impressão pedido mesa 46");
    EXPECT_EQ(waitJobs(kQueues, 4, 3).size(), 3u);
    std::string log = logText();
    for (int mesa : {42, 44})
        EXPECT_NE(
            log.find("Pedido não gravado, descartado sem imprimir: mesa " + std::to_string(mesa) +
                     ", impressora \"Cozinha\": 2 x PRATO " + std::to_string(mesa)),
            std::string::npos)
            << log;
    EXPECT_EQ(log.find("PRATO 45"), std::string::npos);
    q->stop(std::chrono::seconds(2));
    EXPECT_TRUE(TicketJournal(folder).takeRecovered().empty());
}

TEST_F(TicketQueueTest, StopLeavesWhatCannotPrintForTheNextStartAndTheBillWaitsOnlyForItsQueue) {
    config->Restaurante().Setimpressora1("Cozinha");
    auto q = open();
    q->enqueue({ticket("Nada", 31, "ESPERA"), ticket("Cozinha", 32, "PRIMEIRO")});
    // The bill of table 5 waits neither for the missing queue nor for the kitchen, and
    // answers once printed.
    dtm->FDConnection1().execute(
        "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes) values (5, 1, "
        "10, 1, 1)");
    printing->ImprimirConferenciaMesa(5);
    auto bill = waitJobs({"Caixa"}, 1, 1);
    ASSERT_EQ(bill.size(), 1u);
    EXPECT_EQ(bill[0].title, "Impressão de Conta Cliente mesa: 5");
    auto jobs = waitJobs(kQueues, 2);
    ASSERT_EQ(jobs.size(), 2u);
    // The kitchen's ticket ends once its job is seen completed; the one for the missing
    // queue waits.
    for (int i = 0; i < 200 && q->status().waiting > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(q->status().waiting, 1u);
    q->stop(std::chrono::milliseconds(500));
    printing->setQueue(nullptr);
    auto left = TicketJournal(folder).takeRecovered();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ticket.mesa, 31);
    EXPECT_EQ(left[0].ticket.lines.at(0).descrProduto, "ESPERA");
}

TEST_F(TicketQueueTest, WhileOrdersKeepArrivingTicketsStillPrintThenAllPrintInOrder) {
    auto q = open();
    // Orders without a pause for three paces of printing.
    int count = 0;
    auto until = std::chrono::steady_clock::now() + 3 * TicketQueue::kPace;
    while (std::chrono::steady_clock::now() < until) {
        q->enqueue({ticket("Cozinha", ++count, "PRATO")});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Printing gave way to them, but never stopped.
    EXPECT_GE(count - q->status().waiting, 2u);
    EXPECT_LT(count - q->status().waiting, 6u);
    auto jobs = waitJobs(kQueues, count, 60);
    ASSERT_EQ(jobs.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(jobs[i].title, "Impressão pedido mesa " + std::to_string(i + 1));
}
