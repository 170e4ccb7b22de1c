// Time to render and submit a grouped ticket of 5 lines with add-ons and a bill of
// 20 lines to a real CUPS queue, and the same ticket as ESC/POS to a driverless
// socket queue of a network printer stand-in (a listener on 127.0.0.1).
// Usage: bench_printing SETTINGS.INI [RUNS [ESCPOS_JOB_OUT]]
// (the settings point at the benchmark database, Impressora1/ImpressoraPrevia at queues;
// ESCPOS_JOB_OUT receives the last ESC/POS job as the printer got it)
#include <QFile>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/EscPos.h"
#include "printing/datamodule_relatorio.h"
#include "support/FakePrinter.h"

using namespace tms;
using Clock = std::chrono::steady_clock;

namespace {
// Prints the figures; answers the median.
double printStats(const char* what, std::vector<double> ms) {
    // The vector is a copy, so sorting leaves the caller's samples in their order. With 200 runs
    // the median is element 100 and the p99 element 198; at least one sample is needed.
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s runs %4zu  median %7.2f ms  p99 %7.2f ms\n", what, ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    return ms[ms.size() / 2];
}
// The spooler's share of a print: CUPS, timed.
struct TimedSink : report::PrintSink {
    // Passes the job on and returns CUPS's id unchanged, so the printing code behaves as with the
    // plain sink. One sample is added per submitted job, and none if the submission throws.
    int32_t submit(const report::PrintJob& job, const report::PrintWarning& warn) override {
        auto t0 = Clock::now();
        int32_t id = cups.submit(job, warn);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        return id;
    }
    report::CupsPrintSink cups;
    // Collects until main clears it between phases. It has no lock of its own, so submissions must
    // not overlap.
    std::vector<double> ms;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI [RUNS]\n", argv[0]);
        return 2;
    }
    captureRegionalSettings();
    // Must precede the QGuiApplication constructor, which picks the platform plugin; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    TConfigFile config(argv[1]);
    TdtmConexao dtm(config, "/tmp/bench-logs");
    // main keeps its own reference to the sink so that it can read and clear the times while the
    // printing module uses it.
    auto sink = std::make_shared<TimedSink>();
    TdtmRelatorio printing(dtm, sink);

    TPedido pedido;
    pedido.Mesa = 20;
    pedido.Responsavel = "BENCH";
    pedido.Garcom.IdFuncionario = 101;
    pedido.Garcom.Nome = "ANA";
    // Gives products 9001 to 9005 in quantities 1 to 5, a remark on the second and fourth lines,
    // and two add-ons on each line, ten in all.
    for (int i = 0; i < 5; ++i) {
        auto& item = pedido.AddItem();
        item.Novo = true;
        item.Impressora = 1;
        item.IdProduto = 9001 + i;
        item.NomeProduto = "PRODUTO DE TESTE " + std::to_string(i + 1);
        item.Quantidade = 1 + i;
        item.Unidade = "UN";
        item.Observacao = i % 2 ? "sem cebola" : "";
        for (const char* a : {"BACON EXTRA", "QUEIJO EXTRA"}) item.AddAdicional().Descricao = a;
    }
    // Calls f once per run and returns the wall-clock times in milliseconds, waiting included.
    auto time = [&](auto&& f) {
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            f();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return ms;
    };
    // The same ticket, same run: PDF to the capture queue, then ESC/POS to a socket queue.
    sink->ms.clear();
    double pdf = printStats("grouped ticket, 5 lines + add-ons, PDF",
                            time([&] { printing.ImprimirAgrupado(pedido); }));
    // The sink was cleared before the PDF runs, so these are their submissions alone; the rest of
    // each ticket's time was spent outside CUPS.
    printStats("  of which submit to CUPS", sink->ms);
    {
        // Kept so that the original queue can be put back once the ESC/POS part is done.
        std::string pdfQueue = config.Restaurante().impressora1();
        test::FakePrinter printer;
        // Declared after the printer it points to, so it is destroyed first, while the printer
        // still exists.
        test::RawQueue queue("EscPosBench", printer.uri());
        config.file().writeInteger("ESCPOS", queue.name(), 80);
        // The order's lines name printer 1, so the same pedido now goes to the socket queue
        // without being changed.
        config.Restaurante().Setimpressora1(queue.name());
        // Where the time goes: the page to bytes, without the spooler.
        auto rows = TdtmRelatorio::newTmpPedido(), adds = TdtmRelatorio::newTmpAdicionais();
        for (const auto& item : pedido.Itens) {
            auto id = static_cast<int64_t>(rows.size() + 1);
            // Values are matched to columns by position, so their order must follow that of
            // newTmpPedido.
            rows.rows.push_back(
                {db::Field::ofInt(id, 0), db::Field::ofText(queue.name()),
                 db::Field::ofInt(pedido.Mesa, 0), db::Field::ofText(pedido.Responsavel),
                 db::Field::ofText(std::to_string(item->IdProduto)),
                 db::Field::ofText(item->NomeProduto), db::Field::ofDouble(item->Quantidade),
                 db::Field::ofText(item->Unidade), db::Field::ofInt(101, 0),
                 db::Field::ofText("ANA"), db::Field::ofText(item->Observacao)});
            for (const auto& a : item->Adicionais)
                adds.rows.push_back({db::Field::ofInt(id, 0), db::Field::ofText(a->Descricao),
                                     db::Field::ofText(a->Tipo)});
        }
        printStats("  render only, PDF",
                   time([&] { report::toPdf(printing.prepareTicket(rows, adds, true), "t"); }));
        // prepareTicket is timed here as in the PDF figure, so the two differ only in turning the
        // prepared page into bytes.
        printStats("  render only, ESC/POS", time([&] {
                       report::escpos::encode(
                           report::escpos::raster(printing.prepareTicket(rows, adds, true), 80));
                   }));
        // Without this the PDF submissions would be mixed into the ESC/POS figure below.
        sink->ms.clear();
        double raw = printStats("grouped ticket, 5 lines + add-ons, ESC/POS",
                                time([&] { printing.ImprimirAgrupado(pedido); }));
        printStats("  of which submit to CUPS", sink->ms);
        // Medians of 40 ms and 10 ms print 4.0x; a value below 1 means ESC/POS was slower.
        std::printf("%-40s %.1fx faster than PDF\n", "ESC/POS", pdf / raw);
        std::optional<QByteArray> job, last;
        // Takes at most one job per run and stops at the first empty answer, so last holds the
        // final job received, or nothing if none came.
        for (int r = 0; r < runs && (job = printer.takeJob(30)); ++r) last = job;
        if (argc > 3 && last) {
            QFile out(QString::fromLocal8Bit(argv[3]));
            if (out.open(QIODevice::WriteOnly)) out.write(*last);
        }
        // The threaded tickets below go to the original queue again.
        config.Restaurante().Setimpressora1(pdfQueue);
    }
    printStats("bill, 20 lines", time([&] { printing.ImprimirConferenciaMesa(20); }));

    // 200 runs give 50 tickets per thread; with fewer than 4 runs each thread still prints one.
    const int perThread = std::max(1, runs / 4);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    // All four threads share the same pedido and printing objects by reference, and both outlive
    // the joins below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) printing.ImprimirAgrupado(pedido);
        });
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("4 threads (runs serialise)         tickets %4d  %7.1f tickets/s\n", 4 * perThread,
                4 * perThread / s);
    return 0;
}
