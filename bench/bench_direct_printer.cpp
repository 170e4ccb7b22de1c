// A printer spoken to directly against the same printer behind a CUPS raw queue, in the
// same run: the drain of TICKETS tickets queued at once into a fresh ticket queue, until
// the last one is printed (confirmed by the printer emulator, or completed in CUPS),
// 3 rounds each, alternating; and the ESC/POS render time of one ticket.
// Usage: bench_direct_printer SETTINGS.INI [TICKETS]
// (the settings point at the benchmark database; CUPS_SERVER at the checkout's spooler)
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/datamodule_relatorio.h"
#include "support/EscPosPrinter.h"
#include "support/FakePrinter.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using Clock = std::chrono::steady_clock;

namespace {
KitchenTicket orderTicket(const std::string& printer, int mesa) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    for (int i = 1; i <= 3; ++i) {
        t.lines.push_back({i, printer, mesa, "BENCH", "401", "FILE A PARMEGIANA", 1, "UN", 101,
                           "ANA", "sem sal"});
        t.addOns.push_back({i, "BACON EXTRA", "+"});
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Tickets per second from enqueue to the last one printed.
double drain(TdtmRelatorio& printing, const std::filesystem::path& folder,
             const std::string& queueName, int tickets) {
    std::filesystem::remove_all(folder);
    TicketQueue queue(folder,
                      {printing.router(nullptr),
                       [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); },
                       [] { return 30; },
                       {},
                       {},
                       {},
                       {}});
    std::vector<KitchenTicket> batch;
    for (int i = 0; i < tickets; ++i) batch.push_back(orderTicket(queueName, 700 + i % 8));
    auto t0 = Clock::now();
    queue.enqueue(std::move(batch));
    while (queue.status().waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    queue.stop(std::chrono::milliseconds(0));
    return tickets / s;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI [TICKETS]\n", argv[0]);
        return 2;
    }
    captureRegionalSettings();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int tickets = argc > 2 ? std::atoi(argv[2]) : 100;
    TConfigFile config(argv[1]);
    auto folder = std::filesystem::temp_directory_path() / "bench-direct-printer";
    std::filesystem::remove_all(folder);
    TdtmConexao dtm(config, folder / "ServerLogs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());

    test::EscPosPrinter direct;
    test::FakePrinter socketPrinter;
    test::RawQueue raw("DiretaBenchCups", socketPrinter.uri());
    config.file().writeString("IMPRESSORAS_DIRETAS", "DiretaBench", direct.address());
    config.file().writeInteger("ESCPOS", raw.name(), 80);

    std::vector<double> ms;
    KitchenTicket t = orderTicket("DiretaBench", 700);
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        auto job = printing.ticketJob(t, "DiretaBench", "");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("ESC/POS render of one ticket (3 lines + add-ons): p50 %.2f ms\n", median(ms));

    std::vector<double> toDirect, toCups;
    for (int round = 0; round < 3; ++round) {
        toDirect.push_back(drain(printing, folder / "TicketQueue", "DiretaBench", tickets));
        toCups.push_back(drain(printing, folder / "TicketQueue", raw.name(), tickets));
        std::printf("round %d: direct %.1f tickets/s, CUPS raw queue %.1f tickets/s\n", round + 1,
                    toDirect.back(), toCups.back());
    }
    config.file().writeString("IMPRESSORAS_DIRETAS", "DiretaBench", "");
    config.file().writeString("ESCPOS", raw.name(), "");
    std::printf(
        "drain of %d tickets, medians of 3: direct printer %.1f tickets/s (%zu on paper, each "
        "confirmed), CUPS raw queue %.1f tickets/s: ratio direct/CUPS %.2f\n",
        tickets, median(toDirect), direct.paper().size(), median(toCups),
        median(toDirect) / median(toCups));
    std::filesystem::remove_all(folder);
    return 0;
}
