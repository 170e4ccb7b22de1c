// Time to render and submit a grouped ticket of 5 lines with add-ons and a bill of
// 20 lines to a real CUPS queue. Usage: bench_printing SETTINGS.INI [RUNS]
// (the settings point at the benchmark database, Impressora1/ImpressoraPrevia at queues)
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"

using namespace tms;
using Clock = std::chrono::steady_clock;

namespace {
void printStats(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s runs %4zu  median %7.2f ms  p99 %7.2f ms\n", what, ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI [RUNS]\n", argv[0]);
        return 2;
    }
    captureRegionalSettings();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    TConfigFile config(argv[1]);
    TdtmConexao dtm(config, "/tmp/bench-logs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());

    TPedido pedido;
    pedido.Mesa = 20;
    pedido.Responsavel = "BENCH";
    pedido.Garcom.IdFuncionario = 101;
    pedido.Garcom.Nome = "ANA";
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
    auto time = [&](auto&& f) {
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            f();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return ms;
    };
    printStats("grouped ticket, 5 lines + add-ons",
               time([&] { printing.ImprimirAgrupado(pedido); }));
    printStats("bill, 20 lines", time([&] { printing.ImprimirConferenciaMesa(20); }));

    const int perThread = std::max(1, runs / 4);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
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
