// The cost of reading settings on a call's path: an order reads about ten keys
// (printers, model, width, limits), each through the settings object, on a file of
// the size a restaurant's is. Usage: bench_settings [READS]
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/ConfigIni.h"

using namespace tms;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const long reads = argc > 1 ? std::atol(argv[1]) : 200000;
    auto dir =
        std::filesystem::temp_directory_path() / ("bench-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto ini = dir / "TovakMobileServer.INI";
    {
        std::ofstream out(ini);
        out << "[CONEXAO_LOCAL]\nIp=localhost\nPorta=3050\nCaminho=/var/lib/dados/rest.fdb\n"
               "usuario=SYSDBA\nsenha=x\n[SERVIDOR_MOBILE]\nPorta=8080\nempresa=1\n"
               "[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Bar\nImpressora3=Grelha\n"
               "ImpressoraPrevia=Caixa\nModeloCozinha=1-Padrão\nLarguraBobina=80\n"
               "QuantidadeMesas=50\nComandaInicial=1\nComandaFinal=300\nUsarMesas=1\n"
               "PesquisaDescricao=0\nAgruparItensPedido=1\nValidadeTicket=30\nmargemleft=0\n"
               "[ESCPOS]\nCozinha=80\nBar=58\n";
    }
    // A file saved a minute ago: settled, as a restaurant's is during service.
    struct timeval past[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ::utimes(ini.c_str(), past);

    TConfigFile cfg(ini);
    auto& r = cfg.Restaurante();
    size_t sink = 0;
    auto start = Clock::now();
    for (long i = 0; i < reads; ++i) {
        sink += r.impressora1().size() + r.impressora2().size() + r.impressora3().size();
        sink += r.ModeloCozinha().size() + static_cast<size_t>(r.LarguraBobina());
        sink += static_cast<size_t>(r.ValidadeTicket() + r.ComandaFinal() + r.QuantidadeMesas());
        sink += r.UsarMesas() + r.AgruparItensPedido();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("settings read (one key, settled file)     %8.0f ns   (%zu)\n", ns / (reads * 10.0),
                sink % 10);
    std::filesystem::remove_all(dir);
}
