// Thermal printers spoken to directly, against the printer emulator: a ticket counts as
// printed only once the printer confirmed it; its state (cover, paper, power, another
// program on its connection) is seen and shown while tickets wait, which print once
// each when it can print again; a ticket sent and never confirmed prints again marked
// "REIMPRESSÃO", a restart in between included; a model without confirmation prints
// each ticket once; a backup takes the tickets of a printer out of paper and none
// prints again on it; the bill prints on a direct printer too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "EscPosDecode.h"
#include "base/DateTime.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/datamodule_relatorio.h"
#include "support/EscPosPrinter.h"
#include "support/PrintingFixture.h"
#include "support/TestSupport.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using namespace tms::test;
using Paper = EscPosPrinter::Paper;
using Clock = std::chrono::steady_clock;

namespace {
KitchenTicket ticket(const std::string& printer, int mesa, const std::string& product) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    t.lines.push_back({1, printer, mesa, "MARIA", "10", product, 2, "UN", 10, "ANA", ""});
    return t;
}

// Polls until `done` (a bounded wait, not a pause): how long it took, or none.
template <typename F>
std::optional<std::chrono::milliseconds> waitUntil(F done, std::chrono::seconds limit) {
    auto start = Clock::now();
    while (!done()) {
        if (Clock::now() - start > limit) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

int distance(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    int d = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) d += a.pixelIndex(x, y) != b.pixelIndex(x, y);
    return d;
}
}  // namespace

class DirectPrinterTest : public PrintingFixture {
  protected:
    static void SetUpTestSuite() { dbPath = freshDatabase("direct_printer_tests"); }
    void open(const std::string& settings) {
        openModules(dbPath, "[RESTAURANTE]\nImpressora1=Cozinha\n" + settings, "ServerLogs");
        openQueue();
    }
    void openQueue() { queue = printing->startQueue(folder); }
    // The module and its queue gone and made again on the same journal, as by a restart.
    void restart() {
        queue.reset();
        printing = std::make_unique<TdtmRelatorio>(*dtm, std::make_shared<report::CupsPrintSink>());
        openQueue();
    }
    PrinterStatus status(const std::string& name) {
        for (auto& p : queue->printerStatus())
            if (p.queue == name) return p;
        return {};
    }
    // The picture a ticket prints as on `queue`.
    QImage expected(KitchenTicket t, const std::string& queue, const std::string& from = "",
                    bool reprint = false) {
        t.reprint = reprint;
        return escpos::decode(printing->ticketJob(t, queue, from).data).image;
    }
    // Each ticket on paper named after the nearest of the pictures (the clock on a
    // ticket makes them differ a little); "?" when none has its size.
    static std::vector<std::string> named(const std::vector<EscPosPrinter::Printed>& paper,
                                          const std::vector<std::pair<std::string, QImage>>& as) {
        std::vector<std::string> out;
        for (const auto& p : paper) {
            EXPECT_EQ(p.error, "");
            std::string best = "?";
            int bestD = -1;
            for (const auto& [name, image] : as) {
                int d = distance(p.image, image);
                if (d >= 0 && (bestD < 0 || d < bestD)) best = name, bestD = d;
            }
            out.push_back(best);
        }
        return out;
    }
    std::string logText() { return readFile(dtm->log().currentFile()); }

    static inline std::string dbPath;
    std::filesystem::path folder = dir.path() / "TicketQueue";
    std::unique_ptr<TicketQueue> queue;
};

// Cover open, paper end, a power cut between the print and the confirmation, paper near
// its end: one printer through them in turn.
TEST_F(DirectPrinterTest, PrintedOnceConfirmedWhateverStateThePrinterWentThrough) {
    EscPosPrinter printer;
    open("TempoImpressora=3\n[IMPRESSORAS_DIRETAS]\nCozinha=" + printer.address() + "\n");
    const std::vector<KitchenTicket> t = {
        ticket("Cozinha", 1, "FILE A CAVALO"), ticket("Cozinha", 2, "SUCO DE LARANJA"),
        ticket("Cozinha", 3, "PUDIM"), ticket("Cozinha", 4, "ESCONDIDINHO DE CARNE"),
        ticket("Cozinha", 5, "CAFE")};
    auto reasonIs = [&](const std::string& r) {
        return [&, r] { return !status("Cozinha").up && status("Cozinha").reason == r; };
    };
    printer.setCoverOpen(true);
    queue->enqueue({t[0]});
    auto seen = waitUntil(reasonIs("tampa aberta"), std::chrono::seconds(10));
    ASSERT_TRUE(seen) << status("Cozinha").reason;
    EXPECT_EQ(status("Cozinha").waiting, 1u);
    printer.setCoverOpen(false);
    ASSERT_TRUE(printer.waitPrinted(1, std::chrono::seconds(10)));
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").printed == 1; }, std::chrono::seconds(10)));

    printer.setPaper(Paper::Out);
    queue->enqueue({t[1], t[2]});
    auto paperSeen = waitUntil(reasonIs("sem papel"), std::chrono::seconds(10));
    ASSERT_TRUE(paperSeen) << status("Cozinha").reason;
    EXPECT_EQ(status("Cozinha").waiting, 2u);
    EXPECT_EQ(printer.paper().size(), 1u);  // nothing kept in the printer meanwhile
    printer.setPaper(Paper::Ok);
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(status("Cozinha").printed, 3u);
    EXPECT_TRUE(status("Cozinha").up);

    // On paper, and the power gone before the confirmation.
    printer.cutPowerAfterNextTicket();
    queue->enqueue({t[3]});
    ASSERT_TRUE(printer.waitPrinted(4, std::chrono::seconds(10)));
    auto& direct = printing->directPrinters();
    ASSERT_TRUE(waitUntil([&] { return direct.condition("Cozinha") == PrinterCondition::Off; },
                          std::chrono::seconds(15)));
    ASSERT_TRUE(waitUntil(reasonIs("desligada ou sem resposta"), std::chrono::seconds(15)));
    EXPECT_EQ(status("Cozinha").waiting, 1u);
    printer.switchOn();
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(20)));

    printer.setPaper(Paper::NearEnd);
    queue->enqueue({t[4]});
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(direct.queueState("Cozinha").message, "papel acabando");
    EXPECT_FALSE(direct.queueState("Cozinha").stopped);

    // Idle, it is still looked at now and then.
    printer.setCoverOpen(true);
    auto idleSeen = waitUntil(
        [&] { return direct.notes("Cozinha") == std::vector<std::string>{"tampa aberta"}; },
        std::chrono::seconds(20));
    EXPECT_TRUE(idleSeen);
    printer.setCoverOpen(false);

    std::vector<std::pair<std::string, QImage>> as;
    for (int i = 0; i < 5; ++i) {
        as.emplace_back("T" + std::to_string(i + 1), expected(t[i], "Cozinha"));
        as.emplace_back("R" + std::to_string(i + 1), expected(t[i], "Cozinha", "", true));
    }
    EXPECT_EQ(named(printer.paper(), as),
              (std::vector<std::string>{"T1", "T2", "T3", "T4", "R4", "T5"}));
    std::string log = logText();
    for (const char* line :
         {"\"Cozinha\": tampa aberta.", "\"Cozinha\": sem papel.",
          "\"Cozinha\": desligada ou sem resposta.", "\"Cozinha\": papel acabando."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    std::cout << "[ figures  ] cover open seen in " << seen->count() << " ms, paper end in "
              << paperSeen->count() << " ms (tickets waiting), cover open while idle in "
              << (idleSeen ? idleSeen->count() : -1) << " ms\n";
}

TEST_F(DirectPrinterTest, AModelWithoutConfirmationPrintsEveryTicketOnce) {
    EscPosPrinter printer(false);
    open("TempoImpressora=3\n[IMPRESSORAS_DIRETAS]\nCozinha=" + printer.address() + "\n");
    const std::vector<KitchenTicket> t = {ticket("Cozinha", 1, "FILE A CAVALO"),
                                          ticket("Cozinha", 2, "SUCO DE LARANJA"),
                                          ticket("Cozinha", 3, "PUDIM")};
    queue->enqueue({t[0], t[1], t[2]});
    ASSERT_TRUE(waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(30)))
        << logText() << printer.paper().size();
    EXPECT_EQ(status("Cozinha").printed, 3u);
    EXPECT_EQ(printing->directPrinters().confirms("Cozinha"), false);
    EXPECT_EQ(printing->directPrinters().queueState("Cozinha").message,
              "imprimindo normalmente, sem confirmação de impressão");
    std::vector<std::pair<std::string, QImage>> as;
    for (int i = 0; i < 3; ++i) {
        as.emplace_back("T" + std::to_string(i + 1), expected(t[i], "Cozinha"));
        as.emplace_back("R" + std::to_string(i + 1), expected(t[i], "Cozinha", "", true));
    }
    EXPECT_EQ(named(printer.paper(), as), (std::vector<std::string>{"T1", "T2", "T3"}));
    EXPECT_NE(logText().find("sem confirmação de impressão"), std::string::npos);
}

// Paper end with a backup, then another program on the printer's connection.
TEST_F(DirectPrinterTest, ABackupTakesTheTicketsAndNoneReprintsOnThePrinterWhenBack) {
    EscPosPrinter cozinha, bar;
    open("ReservaImpressora1=Bar\nTempoImpressora=3\n[IMPRESSORAS_DIRETAS]\nCozinha=" +
         cozinha.address() + "\nBar=" + bar.address() + "\n");
    const std::vector<KitchenTicket> t = {ticket("Cozinha", 1, "FILE A CAVALO"),
                                          ticket("Cozinha", 2, "SUCO DE LARANJA")};
    cozinha.setPaper(Paper::Out);
    queue->enqueue({t[0], t[1]});
    ASSERT_TRUE(bar.waitPrinted(2, std::chrono::seconds(20)));
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(status("Cozinha").reason, "sem papel");
    EXPECT_EQ(status("Cozinha").failovers, 1u);
    std::vector<std::pair<std::string, QImage>> as;
    for (int i = 0; i < 2; ++i) {
        as.emplace_back("T" + std::to_string(i + 1), expected(t[i], "Cozinha"));
        as.emplace_back("D" + std::to_string(i + 1), expected(t[i], "Bar", "Cozinha"));
    }
    EXPECT_EQ(named(bar.paper(), as), (std::vector<std::string>{"D1", "D2"}));

    cozinha.setPaper(Paper::Ok);
    auto& direct = printing->directPrinters();
    ASSERT_TRUE(waitUntil([&] { return direct.condition("Cozinha") == PrinterCondition::Ok; },
                          std::chrono::seconds(15)));
    EXPECT_TRUE(cozinha.paper().empty());

    // Another program holds its only connection.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(cozinha.port()));
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(waitUntil([&] { return direct.queueState("Cozinha").reason == "ocupada"; },
                          std::chrono::seconds(15)));
    EXPECT_GT(cozinha.turnedAway(), 0);
    ::close(other);
    ASSERT_TRUE(waitUntil([&] { return direct.condition("Cozinha") == PrinterCondition::Ok; },
                          std::chrono::seconds(15)));
    EXPECT_TRUE(cozinha.paper().empty());
}

// A restart between the print and its confirmation; then the bill, printed and refused.
TEST_F(DirectPrinterTest, ARestartBeforeTheConfirmationReprintsMarkedAndBillsPrintToo) {
    EscPosPrinter printer;
    open("ImpressoraPrevia=Cozinha\nTempoImpressora=30\n[IMPRESSORAS_DIRETAS]\nCozinha=" +
         printer.address() + "\n");
    KitchenTicket t = ticket("Cozinha", 7, "FILE A CAVALO");
    printer.dropConfirmations(true);
    queue->enqueue({t});
    ASSERT_TRUE(printer.waitPrinted(1, std::chrono::seconds(10)));
    restart();
    printer.dropConfirmations(false);
    ASSERT_TRUE(
        waitUntil([&] { return status("Cozinha").waiting == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(named(printer.paper(),
                    {{"T", expected(t, "Cozinha")}, {"R", expected(t, "Cozinha", "", true)}}),
              (std::vector<std::string>{"T", "R"}));

    dtm->FDConnection1().execute("delete from lanca_mesa");
    int sequ = 0;
    for (int prod : {22, 10, 20})
        dtm->FDConnection1().execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes, "
            "aber_mes) values (5, ?, ?, 2, 10.5, '7', ?)",
            db::positional({++sequ, prod, DateTime::fromParts(2024, 7, 15, 20, 30)}));
    printing->ImprimirConferenciaMesa(5);  // returns once confirmed
    ASSERT_EQ(printer.paper().size(), 3u);
    auto bill = report::escpos::raster(printing->prepareBill(5), 80);
    EXPECT_EQ(printer.paper()[2].image.size(), bill.size());

    config->file().writeString("RESTAURANTE", "TempoImpressora", "2");
    printer.setPaper(Paper::Out);
    try {
        printing->ImprimirConferenciaMesa(5);
        ADD_FAILURE() << "the bill printed without paper";
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("sem papel"), std::string::npos) << e.what();
    }
    printer.setPaper(Paper::Ok);
    auto& direct = printing->directPrinters();
    ASSERT_TRUE(waitUntil([&] { return direct.condition("Cozinha") == PrinterCondition::Ok; },
                          std::chrono::seconds(15)));
    EXPECT_EQ(printer.paper().size(), 3u);  // the refused bill never prints late
}

// A USB printer is the same protocol on its device, opened for each ticket: here a
// pseudo-terminal stands in for /dev/usb/lpN (which only the settings insist on).
TEST(DirectUsbPrinter, TicketsOnTheDeviceAreConfirmedAndHeldWhileOutOfPaper) {
    EscPosPrinter printer(EscPosPrinter::UsbDevice{});
    std::vector<std::string> log;
    std::mutex logMutex;
    DirectPrinters direct(
        {[&](const std::string&) {
             return std::optional<PrinterAddress>{PrinterAddress{"", 9100, printer.devicePath()}};
         },
         {},
         [] { return std::chrono::seconds(5); },
         [&](const std::string& m) {
             std::lock_guard lock(logMutex);
             log.push_back(m);
         }});
    QImage image(64, 24, QImage::Format_Mono);
    image.fill(0);
    for (int x = 0; x < 64; ++x) image.setPixel(x, x % 24, 1);
    const QByteArray job = report::escpos::encode(image);
    auto done = [&](int32_t id) {
        return waitUntil([&] { return direct.jobState(id) == JobState::Completed; },
                         std::chrono::seconds(15));
    };
    ASSERT_TRUE(done(direct.submit("Usb", job)))
        << (log.empty() ? "" : log.back()) << " " << printer.paper().size() << " "
        << printer.served() << " " << conditionText(direct.condition("Usb"));
    ASSERT_TRUE(done(direct.submit("Usb", job)));
    EXPECT_EQ(printer.paper().size(), 2u);
    EXPECT_EQ(direct.confirms("Usb"), true);

    printer.setPaper(Paper::Out);
    int32_t held = direct.submit("Usb", job);
    ASSERT_TRUE(waitUntil([&] { return direct.queueState("Usb").reason == "sem papel"; },
                          std::chrono::seconds(15)));
    EXPECT_EQ(direct.jobState(held), JobState::Waiting);
    EXPECT_EQ(printer.paper().size(), 2u);
    printer.setPaper(Paper::Ok);
    ASSERT_TRUE(done(held));
    ASSERT_EQ(printer.paper().size(), 3u);
    for (const auto& p : printer.paper()) {
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(distance(p.image, image), 0);
    }
    EXPECT_GE(printer.served(), 3);  // opened for each ticket, never kept open
}
