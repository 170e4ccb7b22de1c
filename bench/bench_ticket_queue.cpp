// The ticket queue's two costs: writing an order's ticket to the journal (on disk
// before the answer), alone and with 8 waiters at once, and written before the
// order is stored, and the drain rate of the printing thread into a real CUPS queue,
// against the spooler alone: 5 rounds, each a fresh queue given TICKETS tickets at
// once and then the spooler given as many jobs at once; medians and their ratio.
// Usage: bench_ticket_queue SETTINGS.INI [TICKETS]
// (the settings point at the benchmark database and Impressora1 at a queue)
#include <QFile>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "tickets/TicketQueue.h"

using namespace tms;
using Clock = std::chrono::steady_clock;

namespace {
// What one order of 3 lines with 2 add-ons each becomes: one grouped ticket.
KitchenTicket orderTicket(const std::string& printer, int mesa) {
    KitchenTicket t;
    t.printer = printer;
    t.mesa = mesa;
    t.grouped = true;
    for (int i = 1; i <= 3; ++i) {
        t.lines.push_back({i, printer, mesa, "BENCH", "401", "FILE A PARMEGIANA", 1, "UN", 101,
                           "ANA", "sem sal"});
        t.addOns.push_back({i, "BACON EXTRA", "+"});
        t.addOns.push_back({i, "QUEIJO EXTRA", "+"});
    }
    return t;
}

void printStats(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s n %5zu  p50 %6.2f ms  p99 %6.2f ms\n", what, ms.size(), ms[ms.size() / 2],
                ms[ms.size() * 99 / 100]);
}
// The spooler alone, the ceiling of any drain: the last ticket the queue printed,
// submitted again `count` times at once (no limit on jobs in flight), timed until the
// spooler reports every job completed. Needs TMS_PRINT_DIR (the capture queues'
// folder), as the benchmark scripts set it. Answers jobs/s, 0 when it could not run.
double spoolerAlone(const std::string& queueName, int count) {
    const char* dir = std::getenv("TMS_PRINT_DIR");
    std::filesystem::path newest;
    if (dir && std::filesystem::is_directory(std::filesystem::path(dir) / queueName))
        for (const auto& f :
             std::filesystem::directory_iterator(std::filesystem::path(dir) / queueName))
            if (newest.empty() || f.last_write_time() > std::filesystem::last_write_time(newest))
                newest = f.path();
    QFile file(QString::fromStdString(newest.string()));
    if (newest.empty() || !file.open(QIODevice::ReadOnly)) {
        std::printf("spooler alone: no captured ticket of \"%s\" to submit again\n",
                    queueName.c_str());
        return 0;
    }
    report::PrintJob job;
    job.printer = queueName;
    job.title = "bench";
    job.data = file.readAll();
    job.widthMm = 80;
    job.heightMm = 200;
    report::CupsPrintSink sink;
    auto t0 = Clock::now();
    std::vector<int32_t> ids;
    try {
        for (int i = 0; i < count; ++i) ids.push_back(sink.submit(job, {}));
    } catch (const AppError& e) {
        // A spooler that did not answer (busy after the order rounds, say): no figure.
        std::printf("spooler alone: %s (round not measured)\n", e.what());
        return 0;
    }
    size_t done = 0, failed = 0;
    while (done < ids.size()) {
        auto state = sink.jobState(ids[done]);
        if (state == JobState::Waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (state != JobState::Completed) ++failed;
        ++done;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf(
        "spooler alone into \"%s\": %d jobs submitted at once, done in %.2f s = "
        "%.1f jobs/s (%zu not completed)\n",
        queueName.c_str(), count, s, count / s, failed);
    return count / s;
}

// Of the rounds measured (0: not measured).
double median(std::vector<double> v) {
    std::erase(v, 0.0);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    std::string queueName = config.Restaurante().impressora1();
    auto folder = std::filesystem::temp_directory_path() / "bench-ticket-queue";
    std::filesystem::remove_all(folder);

    // Journal writes: one waiter, then 8 at once (they share disk flushes).
    for (int waiters : {1, 8}) {
        std::filesystem::remove_all(folder);
        TicketJournal journal(folder);
        std::mutex m;
        std::vector<double> all;
        std::vector<std::thread> pool;
        for (int w = 0; w < waiters; ++w)
            pool.emplace_back([&, w] {
                std::vector<double> mine;
                for (int i = 0; i < 400 / waiters; ++i) {
                    auto t0 = Clock::now();
                    journal.add({orderTicket(queueName, 700 + w)});
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::lock_guard l(m);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        for (auto& t : pool) t.join();
        printStats(waiters == 1 ? "journal write per order, 1 waiter"
                                : "journal write per order, 8 waiters",
                   all);
    }

    // The grouped tickets' way: written before the order is stored and confirmed
    // after its commit; the answer waits for both calls, the flush runs in between
    // (here a pause of 1 ms; storing an order takes 2 to 3 ms on this machine).
    {
        std::filesystem::remove_all(folder);
        TicketJournal journal(folder);
        std::vector<double> waited;
        for (int i = 0; i < 400; ++i) {
            auto t0 = Clock::now();
            auto batch = journal.addAhead({orderTicket(queueName, 700)});
            auto t1 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto t2 = Clock::now();
            journal.confirm(batch);
            waited.push_back(
                std::chrono::duration<double, std::milli>(t1 - t0 + Clock::now() - t2).count());
        }
        printStats("journal written 1 ms ahead, 1 waiter", waited);
    }

    // Drain: the tickets are queued at once into a fresh queue; timed until the spooler
    // reports them all printed. Then the spooler alone with as many jobs, so that the
    // two figures of a round see the machine alike.
    TdtmConexao dtm(config, folder / "ServerLogs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());
    constexpr int kRounds = 5;
    std::vector<double> drains, spooler;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove_all(folder / "TicketQueue");
        TicketQueue queue(folder / "TicketQueue",
                          {printing.router(nullptr),
                           [&](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); },
                           [] { return 30; },
                           {},
                           {},
                           {},
                           {}});
        std::vector<KitchenTicket> batch;
        for (int i = 0; i < tickets; ++i) batch.push_back(orderTicket(queueName, 700 + i % 8));
        auto t0 = Clock::now();
        queue.enqueue(std::move(batch));
        while (queue.status().waiting > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("queue drain into \"%s\": %d tickets in %.2f s = %.1f tickets/s\n",
                    queueName.c_str(), tickets, s, tickets / s);
        queue.stop(std::chrono::milliseconds(0));
        const double alone = spoolerAlone(queueName, tickets);
        drains.push_back(alone > 0 ? tickets / s : 0);
        spooler.push_back(alone);
    }
    std::filesystem::remove_all(folder);
    const double d = median(drains), a = median(spooler);
    const auto measured =
        std::count_if(spooler.begin(), spooler.end(), [](double v) { return v > 0; });
    std::printf(
        "drain %.1f tickets/s, spooler alone %.1f jobs/s (medians of %d rounds of %d, %d "
        "measured): ratio drain/spooler alone %.2f\n",
        d, a, kRounds, tickets, static_cast<int>(measured), a > 0 ? d / a : 0.0);
    return 0;
}
