// The queue follows each job until the printer has it, against the real spooler: a
// printer switched off (a socket queue whose listener is closed) is noticed once,
// its tickets print on its backup with "DESVIADO DE" and the stuck job never prints
// on it; a queue stopped in the spooler holds the tickets in the journal, a job
// canceled there by a person is not sent again; the journal skips a damaged record,
// compacts itself, and a limit of age that is not positive is the default.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "support/FakePrinter.h"
#include "support/PrintCapture.h"
#include "support/PrintingFixture.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;

namespace {
KitchenTicket ticket(const std::string& printer, int mesa, const std::string& product,
                     int64_t createdMs = 0) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    t.createdMs = createdMs;
    t.lines.push_back({1, printer, mesa, "MARIA", "10", product, 1, "UN", 10, "ANA", ""});
    return t;
}

// Waits (polling, up to `seconds`) until `done` holds; answers whether it did.
template <typename Done>
bool waitUntil(Done done, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The job numbers the spooler holds, not completed, for a queue.
std::vector<int> spoolerJobs(const std::string& queue) {
    std::vector<int> ids;
    std::string cmd = "lpstat -o '" + queue + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string l(line);
        auto dash = l.find('-');
        auto space = l.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space)
            ids.push_back(std::atoi(l.substr(dash + 1, space - dash - 1).c_str()));
    }
    if (p) ::pclose(p);
    return ids;
}

// The spooler stopped (scripts/cups-stop.sh) and started again, and started again at
// the end of the test whatever happened.
struct Spooler {
    const std::string scripts = std::string(TMS_SOURCE_DIR) + "/scripts/";
    void stop() { run(scripts + "cups-stop.sh"); }
    void start() { run(scripts + "test-services.sh start >/dev/null"); }
    ~Spooler() { std::system((scripts + "test-services.sh start >/dev/null 2>&1").c_str()); }
};

// A capture queue stopped in the spooler for the test's length.
struct Disabled {
    std::string queue;
    explicit Disabled(std::string q) : queue(std::move(q)) { run("cupsdisable '" + queue + "'"); }
    ~Disabled() { std::system(("cupsenable '" + queue + "' >/dev/null 2>&1").c_str()); }
};
}  // namespace

class PrinterFollowTest : public PrintingFixture {
  protected:
    static void SetUpTestSuite() { dbPath = freshDatabase("printer_follow_tests"); }
    void open(const std::string& settings) {
        openModules(dbPath, settings, "ServerLogs");
        queue = std::make_unique<TicketQueue>(
            folder,
            TicketQueue::Services{
                printing->router(nullptr), [this](const std::string& m) { dtm->GravarLog(m); },
                [this] { return config->Restaurante().ValidadeTicket(); },
                [this](const KitchenTicket& t) { return printing->orderStored(t); },
                [this](const std::string& q) { return printing->backupOf(q); },
                [this] { return config->Restaurante().TempoImpressora(); },
                [this] { return printing->printerQueues(); }});
        printing->setQueue(queue.get());
    }
    void TearDown() override {
        if (queue) queue->stop(std::chrono::milliseconds(0));
        if (printing) printing->setQueue(nullptr);
    }
    std::string logText() { return readFile(dtm->log().currentFile()); }
    PrinterStatus statusOf(const std::string& name) {
        for (const auto& s : queue->printerStatus())
            if (s.queue == name) return s;
        return {};
    }

    static inline std::string dbPath;
    std::filesystem::path folder = dir.path() / "TicketQueue";
    std::unique_ptr<TicketQueue> queue;
};

// Faults in turn on one server, as a night brings them: the spooler stops while the
// queues are idle and comes back; then the printer is switched off, and its tickets
// reach its backup within the time limit (the backup, found down with the spooler,
// was not left down); it comes back; then the spooler stops with a job inside, which
// is seen within the time limit, and once the spooler is back that ticket goes to the
// backup. Every ticket prints once.
TEST_F(PrinterFollowTest, APrinterSwitchedOffIsNoticedOnceItsTicketsGoToItsBackupAndItComesBack) {
    FakePrinter oven;
    RawQueue forno("Forno", oven.uri());
    clearJobs({"Bar"});
    constexpr int kLimit = 2;  // TempoImpressora
    open("[RESTAURANTE]\nImpressora1=Forno\nReservaImpressora1=Bar\nTempoImpressora=" +
         std::to_string(kLimit) + "\n");
    auto drained = [&](int seconds) {
        return waitUntil([&] { return queue->status().waiting == 0; }, seconds);
    };

    // Printing while it is on: completed, ended, counted.
    queue->enqueue({ticket("Forno", 60, "PAO")});
    ASSERT_TRUE(oven.takeJob(20));
    ASSERT_TRUE(drained(30));
    EXPECT_EQ(statusOf("Forno").printed, 1u);
    EXPECT_GT(statusOf("Forno").lastPrintedMs, 0);

    // The spooler stops while nothing waits; a ticket comes; the spooler is back. The
    // ticket prints once, on the printer or its backup.
    Spooler spooler;
    spooler.stop();
    queue->enqueue({ticket("Forno", 59, "PAO")});
    ASSERT_TRUE(waitUntil([&] { return !statusOf("Forno").up; }, 10)) << logText();
    spooler.start();
    ASSERT_TRUE(drained(40)) << logText();
    size_t once = waitJobs({"Bar"}, 1, 1).size();
    while (oven.takeJob(1)) ++once;
    EXPECT_EQ(once, 1u) << logText();
    clearJobs({"Bar"});
    const size_t logged = logText().size();  // the printer outage's lines from here

    oven.switchOff();
    // More tickets than the queue holds in the spooler at its quickest.
    constexpr size_t kNight = TicketQueue::kInFlightQuick + 2;
    std::vector<KitchenTicket> night;
    for (size_t i = 0; i < kNight; ++i) night.push_back(ticket("Forno", 61 + int(i), "PIZZA"));
    queue->enqueue(night);
    // Never more than the in-flight number in the spooler (its last job was done at
    // once: the quick one); the rest waits here.
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(spoolerJobs("Forno").size(), TicketQueue::kInFlightQuick);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The first on the backup within the time limit (and a look's turn) of the post.
    EXPECT_GE(waitJobs({"Bar"}, 1, kLimit + 2).size(), 1u) << logText();
    auto jobs = waitJobs({"Bar"}, kNight, 40);
    ASSERT_EQ(jobs.size(), kNight) << logText();
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].title, "Impressão pedido mesa " + std::to_string(61 + i));
        std::string text = pdfText(jobs[i].pdf).text();
        EXPECT_EQ(text.rfind("DESVIADO DE Forno", 0), 0u) << text;  // its first line
        EXPECT_NE(text.find("PIZZA"), std::string::npos);
    }
    EXPECT_TRUE(spoolerJobs("Forno").empty());  // the stuck ones were taken back
    std::string log = logText().substr(logged);
    EXPECT_EQ(count(log, "Impressora \"Forno\": desligada ou sem resposta desde"), 1u) << log;
    EXPECT_NE(log.find("desviando para \"Bar\""), std::string::npos) << log;
    PrinterStatus s = statusOf("Forno");
    EXPECT_EQ(s.number, 1);
    EXPECT_FALSE(s.up);
    EXPECT_EQ(s.reason, "desligada ou sem resposta");
    EXPECT_GT(s.sinceMs, 0);
    EXPECT_EQ(s.backup, "Bar");
    EXPECT_TRUE(s.failover);
    EXPECT_EQ(s.failovers, 1u);  // one failover, however many tickets it diverted
    EXPECT_TRUE(waitUntil([&] { return queue->status().waiting == 0; }));

    // Back on: once it is tried again, new tickets print on it; until then they go to
    // the backup. Each ticket prints once, somewhere.
    oven.switchOn();
    const int firstBack = 61 + int(kNight);
    int mesa = firstBack;
    std::optional<QByteArray> back;
    while (!back && mesa < firstBack + 20) {
        queue->enqueue({ticket("Forno", mesa++, "CALZONE")});
        back = oven.takeJob(3);
    }
    ASSERT_TRUE(back) << logText();
    EXPECT_TRUE(waitUntil([&] { return statusOf("Forno").up; }, 30)) << logText();
    queue->enqueue({ticket("Forno", mesa++, "ESFIHA")});
    EXPECT_TRUE(oven.takeJob(20));  // up again: straight to it
    EXPECT_FALSE(oven.takeJob(4));  // the stuck jobs never print here
    size_t diverted = static_cast<size_t>(mesa - firstBack - 2);
    EXPECT_EQ(waitJobs({"Bar"}, kNight + diverted + 1, 3).size(), kNight + diverted);
    log = logText().substr(logged);
    EXPECT_EQ(count(log, "Impressora \"Forno\": imprimindo normalmente"), 1u) << log;
    EXPECT_EQ(count(log, "Impressora \"Forno\": desligada"), 1u) << log;

    // The spooler stops with a job inside (the printer off again, its job waiting
    // there): seen within the time limit, for the spooler's reason.
    oven.switchOff();
    queue->enqueue({ticket("Forno", mesa++, "QUIBE")});
    ASSERT_TRUE(waitUntil([&] { return statusOf("Forno").inSpooler == 1; }, 10)) << logText();
    spooler.stop();
    EXPECT_TRUE(waitUntil(
        [&] {
            PrinterStatus s = statusOf("Forno");
            return !s.up && s.reason == "serviço de impressão parado";
        },
        kLimit + 1))
        << logText();
    // Back: the stuck job is taken back within the time limit, and the ticket prints
    // once, on the backup.
    spooler.start();
    ASSERT_TRUE(drained(30)) << logText();
    auto last = waitJobs({"Bar"}, kNight + diverted + 2, 5);
    ASSERT_EQ(last.size(), kNight + diverted + 1) << logText();
    EXPECT_EQ(last.back().title, "Impressão pedido mesa " + std::to_string(mesa - 1));
}

// The products ("ITEM<n>") on the pages that reached paper, each as often as printed.
void countItems(const PdfText& page, std::map<std::string, int>& onPaper) {
    for (const auto& w : page.words)
        if (w.text.rfind("ITEM", 0) == 0) ++onPaper[w.text];
}

// A night as it comes, on one server: the printer off while orders come in, back on;
// off again with a backup (added to the settings while the server runs, or there from
// the start), two more orders; a restart while it is still off. Every ticket reaches
// paper exactly once, on the printer or its backup, in both ticket modes.
TEST_F(PrinterFollowTest, EveryTicketOnPaperOnceThroughTwoOutagesAndARestart) {
    FakePrinter oven;
    RawQueue forno("Forno", oven.uri());
    clearJobs({"Bar"});
    open("[RESTAURANTE]\nImpressora1=Forno\nTempoImpressora=3\n");
    std::map<std::string, int> onPaper;
    int mesa = 100, posted = 0;
    auto post = [&](bool grouped) {
        KitchenTicket t = ticket("Forno", mesa, "ITEM" + std::to_string(mesa));
        t.grouped = grouped;
        ++mesa;
        ++posted;
        queue->enqueue({t});
    };
    auto drained = [&](int seconds) {
        return waitUntil([&] { return queue->status().waiting == 0; }, seconds);
    };
    struct Round {
        bool grouped, backupFromStart;
    };
    for (Round r : {Round{true, false}, Round{false, true}}) {
        SCOPED_TRACE(r.grouped ? "grouped" : "one line per ticket");
        config->Restaurante().SetReservaImpressora(1, r.backupFromStart ? "Bar" : "");
        oven.switchOff();
        for (int i = 0; i < 6; ++i) post(r.grouped);
        if (!r.backupFromStart) {
            ASSERT_TRUE(waitUntil([&] { return !statusOf("Forno").up; }, 20)) << logText();
        }
        oven.switchOn();
        ASSERT_TRUE(drained(60)) << logText();
        // Off again: the backup takes the tickets within the time limit, and the one
        // in the spooler when the printer is found down is diverted like the others.
        ASSERT_TRUE(waitUntil([&] { return statusOf("Forno").up; }, 30)) << logText();
        oven.switchOff();
        post(r.grouped);
        config->Restaurante().SetReservaImpressora(1, "Bar");
        post(r.grouped);
        ASSERT_TRUE(drained(30)) << logText();
        EXPECT_TRUE(spoolerJobs("Forno").empty());
        // A restart while it is off: down from the start, its tickets to the backup.
        queue->stop(std::chrono::milliseconds(0));
        queue.reset();
        open(readFile(dir.path() / "T.INI"));
        EXPECT_FALSE(statusOf("Forno").up);
        post(r.grouped);
        ASSERT_TRUE(drained(20)) << logText();
        EXPECT_EQ(statusOf("Forno").failed, 0u);  // not found down again: straight to Bar
        // Back on: found up once a ticket tries it again (the others go to the backup).
        oven.switchOn();
        for (int i = 0; i < 20 && !statusOf("Forno").up; ++i) {
            post(r.grouped);
            waitUntil([&] { return statusOf("Forno").up; }, 3);
        }
        ASSERT_TRUE(statusOf("Forno").up) << logText();
        ASSERT_TRUE(drained(30)) << logText();
    }
    while (auto job = oven.takeJob(2)) countItems(pdfText(*job), onPaper);
    for (const auto& job : waitJobs({"Bar"}, static_cast<size_t>(posted), 5))
        countItems(pdfText(job.pdf), onPaper);
    for (int m = 100; m < mesa; ++m)
        EXPECT_EQ(onPaper["ITEM" + std::to_string(m)], 1) << "mesa " << m << "\n" << logText();
    std::string log = logText();
    // One line per printer once its waiting tickets printed, in both modes.
    EXPECT_LE(count(log, "Pedidos impressos após espera na impressora \"Forno\""), 4u) << log;
}

// A busy spooler can take a ticket and lose its answer. The ticket is looked for by its
// mark before it goes again, so it prints once: when the spooler answers again at
// once, and when it is then out of reach for a while (the tickets behind it wait, are
// named once as printed after the wait, and print once each, in order).
TEST_F(PrinterFollowTest, ATicketTakenByTheSpoolerWhoseAnswerWasLostPrintsOnce) {
    const char* cupsPort = std::getenv("TMS_CUPS_PORT");
    ASSERT_NE(cupsPort, nullptr);
    TcpRelay spooler(static_cast<unsigned short>(std::atoi(cupsPort)));
    // The printing thread, started below, reaches the spooler through the relay.
    const std::string cupsServer = std::getenv("CUPS_SERVER") ? std::getenv("CUPS_SERVER") : "";
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(spooler.port())).c_str(), 1);
    struct Restore {
        std::string value;
        ~Restore() { ::setenv("CUPS_SERVER", value.c_str(), 1); }
    } restore{cupsServer};
    clearJobs({"Cozinha"});
    open("[RESTAURANTE]\nImpressora1=Cozinha\nTempoImpressora=3\n");
    auto drained = [&] { return waitUntil([&] { return queue->status().waiting == 0; }, 30); };
    queue->enqueue({ticket("Cozinha", 80, "ITEM80")});  // the queue is known from here on
    ASSERT_TRUE(drained()) << logText();

    spooler.loseAnswer("POST /printers/Cozinha");
    queue->enqueue({ticket("Cozinha", 81, "ITEM81")});
    ASSERT_TRUE(drained()) << logText();
    EXPECT_EQ(count(logText(), "apesar do erro, não será enviado de novo: mesa 81"), 1u)
        << logText();

    // Lost, and the spooler out of reach from that moment: 82 is looked for in vain and
    // waits, with 83 behind it.
    spooler.loseAnswer("POST /printers/Cozinha", true);
    queue->enqueue({ticket("Cozinha", 82, "ITEM82"), ticket("Cozinha", 83, "ITEM83")});
    ASSERT_TRUE(waitUntil([&] { return !statusOf("Cozinha").up; })) << logText();
    spooler.start();
    ASSERT_TRUE(drained()) << logText();
    EXPECT_EQ(count(logText(), "apesar do erro, não será enviado de novo: mesa 82"), 1u)
        << logText();

    auto jobs = waitJobs({"Cozinha"}, 5, 5);
    std::map<std::string, int> onPaper;
    std::vector<std::string> titles;
    for (const auto& j : jobs) {
        countItems(pdfText(j.pdf), onPaper);
        titles.push_back(j.title);
    }
    for (int mesa = 80; mesa <= 83; ++mesa)
        EXPECT_EQ(onPaper["ITEM" + std::to_string(mesa)], 1) << "mesa " << mesa << "\n"
                                                             << logText();
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Impressão pedido mesa 80", "Impressão pedido mesa 81",
                                        "Impressão pedido mesa 82", "Impressão pedido mesa 83"}));
    // Each held ticket named once, once it printed.
    std::string log = logText(), named;
    const std::string mark = "Pedidos impressos após espera na impressora \"Cozinha\": mesas ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        named += log.substr(at + mark.size(), log.find('\r', at) - at - mark.size()) + ", ";
    EXPECT_EQ(named, "81, 82, 83, ") << log;
}

TEST_F(PrinterFollowTest, AStoppedQueueHoldsTicketsHereAndAJobCanceledThereIsNotSentAgain) {
    clearJobs({"Grelha"});
    open("[RESTAURANTE]\nImpressora2=Grelha\nTempoImpressora=2\n");
    std::vector<int> held;
    {
        Disabled stopped("Grelha");
        std::vector<KitchenTicket> tickets;
        for (int mesa = 71; mesa <= 74; ++mesa) tickets.push_back(ticket("Grelha", mesa, "BIFE"));
        queue->enqueue(tickets);
        ASSERT_TRUE(waitUntil([&] { return !statusOf("Grelha").up; })) << logText();
        EXPECT_EQ(statusOf("Grelha").reason, "fila parada no CUPS");
        EXPECT_EQ(statusOf("Grelha").number, 2);
        EXPECT_FALSE(statusOf("Grelha").failover);  // no backup: they wait
        held = spoolerJobs("Grelha");
        ASSERT_LE(held.size(), TicketQueue::kInFlight);
        ASSERT_GE(held.size(), 1u);
        EXPECT_EQ(queue->status().waiting, 4u);
        // A person cancels the first one in the spooler.
        run("cancel " + std::to_string(held.front()));
        ASSERT_TRUE(waitUntil([&] {
            return logText().find("Pedido cancelado no CUPS, não será impresso de novo: mesa 71") !=
                   std::string::npos;
        })) << logText();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(queue->status().waiting, 3u);
    }
    auto jobs = waitJobs({"Grelha"}, 3, 40);
    ASSERT_EQ(jobs.size(), 3u) << logText();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(jobs[i].title, "Impressão pedido mesa " + std::to_string(72 + i));
    ASSERT_TRUE(waitUntil([&] { return queue->status().waiting == 0; })) << logText();
    EXPECT_EQ(waitJobs({"Grelha"}, 4, 3).size(), 3u);  // the canceled one never comes
    EXPECT_TRUE(statusOf("Grelha").up);
    std::string log = logText();
    EXPECT_EQ(count(log, "Impressora \"Grelha\": fila parada no CUPS desde"), 1u) << log;
    EXPECT_EQ(count(log, "Impressora \"Grelha\": imprimindo normalmente"), 1u) << log;
    EXPECT_EQ(count(log, "Grelha"), 3u) << log;  // down, the canceled one, up: no line per ticket
    queue->stop(std::chrono::seconds(1));
    EXPECT_TRUE(TicketJournal(folder).takeRecovered().empty());
}

TEST_F(PrinterFollowTest, TheBillAnswersOnceCompletedAndAStoppedBillPrinterIsAnErrorInTime) {
    clearJobs({"Caixa"});
    open("[RESTAURANTE]\nImpressora1=Cozinha\nImpressoraPrevia=Caixa\nTempoImpressora=2\n");
    dtm->FDConnection1().execute("delete from lanca_mesa");
    dtm->FDConnection1().execute(
        "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes) values (5, 1, "
        "10, 1, 1)");
    printing->ImprimirConferenciaMesa(5);
    EXPECT_EQ(waitJobs({"Caixa"}, 1, 1).size(), 1u);  // completed before the answer
    {
        Disabled stopped("Caixa");
        auto t0 = std::chrono::steady_clock::now();
        try {
            printing->ImprimirConferenciaMesa(5);
            ADD_FAILURE() << "a bill on a stopped queue answered as printed";
        } catch (const AppError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Impressora \"Caixa\": fila parada no CUPS; a conta não foi impressa.");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_TRUE(spoolerJobs("Caixa").empty());  // taken back: it never prints late
    }
    EXPECT_EQ(waitJobs({"Caixa"}, 2, 3).size(), 1u);
}

TEST_F(PrinterFollowTest, AnAgeLimitThatIsNotAPositiveNumberIsTheDefaultWithOneLogLine) {
    for (const char* value : {"-1", "0", "abc"}) {
        clearJobs({"Cozinha"});
        std::filesystem::remove_all(folder);
        open(std::string("[RESTAURANTE]\nImpressora1=Cozinha\nValidadeTicket=") + value + "\n");
        int64_t fiveMinutesAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 5 * 60000;
        queue->enqueue({ticket("Cozinha", 81, "SOPA", fiveMinutesAgo)});
        EXPECT_EQ(waitJobs({"Cozinha"}, 1, 20).size(), 1u) << value;   // not dropped
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // another check
        // Said once, by the settings, with the text as written and the value used.
        EXPECT_EQ(
            count(logText(), std::string("Configuração [RESTAURANTE] ValidadeTicket=\"") + value +
                                 "\" não é um número inteiro maior que zero; "
                                 "usado: 30."),
            1u)
            << value << logText();
        queue->stop(std::chrono::milliseconds(0));
        printing->setQueue(nullptr);
        queue.reset();
        std::filesystem::remove(dtm->log().currentFile());
    }
}

TEST(TicketJournalDamage, ADamagedRecordIsSkippedWithALogLineAndACopyAndTheOthersStay) {
    struct Case {
        const char* name;
        std::function<void(std::string&, size_t secondStart)> damage;
        size_t left;  // tickets read back of 4
    } cases[] = {
        {"a flipped byte in the second record",
         [](std::string& f, size_t second) { f[second + 40] ^= 0x20; }, 3},
        {"16 stray bytes before the first record",
         [](std::string& f, size_t) { f.insert(0, "0123456789abcdef"); }, 4},
        {"a magic cut in the second record", [](std::string& f, size_t second) { f[second] = 'X'; },
         3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> logged;
        std::vector<uint64_t> seqs;
        {
            TicketJournal j(dir.path());
            for (int mesa = 1; mesa <= 4; ++mesa)
                seqs.push_back(j.add({ticket("Cozinha", mesa, "X", 1)}).at(0));
        }
        std::string file = readFile(dir.path() / "tickets.journal");
        size_t second = file.find("TKJ1", 1);
        c.damage(file, second);
        writeFile(dir.path() / "tickets.journal", file);
        TicketJournal j(dir.path(), [&](const std::string& m) { logged.push_back(m); });
        auto back = j.takeRecovered();
        ASSERT_EQ(back.size(), c.left) << c.name;
        EXPECT_EQ(back.back().ticket.mesa, 4) << c.name;  // what follows the damage stays
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0].rfind("Diário de pedidos danificado: 1 trecho(s) ilegível(is), ", 0),
                  0u)
            << logged[0];
        size_t copies = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().string().ends_with(".danificado")) {
                ++copies;
                EXPECT_EQ(readFile(e.path()), file) << c.name;
            }
        EXPECT_EQ(copies, 1u) << c.name;
    }
    // A record cut short at the end (a crash in an append) is no damage: no line.
    TempDir dir;
    {
        TicketJournal j(dir.path());
        j.add({ticket("Cozinha", 1, "X", 1)});
    }
    std::string torn = TicketJournal::record(9, ticket("Cozinha", 2, "Y", 1));
    writeFile(dir.path() / "tickets.journal",
              readFile(dir.path() / "tickets.journal") + torn.substr(0, torn.size() / 2));
    std::vector<std::string> logged;
    TicketJournal j(dir.path(), [&](const std::string& m) { logged.push_back(m); });
    EXPECT_EQ(j.takeRecovered().size(), 1u);
    EXPECT_TRUE(logged.empty());
}

TEST(TicketJournalSize, TheFileIsCompactedPastItsSizeWhileTicketsStayOpen) {
    TempDir dir;
    TicketJournal j(dir.path());
    uint64_t kept = j.add({ticket("Cozinha", 1, "FICA", 1)}).at(0);
    KitchenTicket big = ticket("Cozinha", 2, std::string(2000, 'A'), 1);
    for (int i = 0; i < 1500; ++i) j.end(j.add({big}).at(0));
    // 1500 records of 2 KB went through; the file holds little more than the open one.
    EXPECT_LT(std::filesystem::file_size(dir.path() / "tickets.journal"),
              TicketJournal::kCompactAfter + (512u << 10));
    EXPECT_EQ(j.open(), 1u);
    auto back = TicketJournal(dir.path()).takeRecovered();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].seq, kept);
    EXPECT_EQ(back[0].ticket.lines.at(0).descrProduto, "FICA");
}

TEST(TicketJournalJobs, TheLastJobOfATicketComesBackAndATakenBackJobIsNone) {
    TempDir dir;
    uint64_t a, b, c;
    {
        TicketJournal j(dir.path());
        auto seqs = j.add({ticket("Cozinha", 1, "A", 1), ticket("Cozinha", 2, "B", 1),
                           ticket("Cozinha", 3, "C", 1)});
        a = seqs[0], b = seqs[1], c = seqs[2];
        j.job(a, {"Cozinha", 41});
        j.job(b, {"Cozinha", 42});
        j.job(b, {"", 0});  // taken back for the backup
        j.job(c, {"Cozinha", 43});
        j.job(c, {"Bar", 44});  // then sent to the backup
    }
    for (int reopen = 0; reopen < 2; ++reopen) {  // and once more after the rewrite
        auto back = TicketJournal(dir.path()).takeRecovered();
        ASSERT_EQ(back.size(), 3u);
        ASSERT_TRUE(back[0].job);
        EXPECT_EQ(back[0].job->queue, "Cozinha");
        EXPECT_EQ(back[0].job->id, 41);
        EXPECT_FALSE(back[1].job);
        ASSERT_TRUE(back[2].job);
        EXPECT_EQ(back[2].job->queue, "Bar");
        EXPECT_EQ(back[2].job->id, 44);
    }
}

// The look at several jobs in one request answers as the look at each: completed,
// held in a stopped queue, canceled there, and one the spooler does not know (which
// fails the whole request, so each is then asked on its own).
TEST(SpoolerJobStates, SeveralJobsInOneLookAnswerAsEachOnItsOwn) {
    report::CupsPrintSink sink;
    report::PrintJob job;
    job.title = "job states";
    job.format = report::PrintJob::Format::EscPos;
    job.data = "\x1b@states\n";
    job.printer = "Cozinha";
    const int32_t done = sink.submit(job, {});
    ASSERT_TRUE(waitUntil([&] { return sink.jobState(done) == JobState::Completed; }));
    int32_t held = 0;
    {
        Disabled stopped("Grelha");
        job.printer = "Grelha";
        held = sink.submit(job, {});
        const int32_t unknown = 0x7ffffff0;
        const std::vector<std::pair<std::vector<int32_t>, std::vector<JobState>>> cases = {
            {{done, held}, {JobState::Completed, JobState::Waiting}},
            {{held, done}, {JobState::Waiting, JobState::Completed}},
            {{done, unknown, held}, {JobState::Completed, JobState::Gone, JobState::Waiting}},
            {{held}, {JobState::Waiting}},
        };
        for (const auto& [ids, states] : cases) EXPECT_EQ(sink.jobStates(ids), states);
        sink.cancel(held);
        EXPECT_EQ(sink.jobStates({held, done}),
                  (std::vector<JobState>{JobState::Canceled, JobState::Completed}));
    }
}
