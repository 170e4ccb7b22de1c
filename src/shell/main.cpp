// Entry sequence of the server: settings, database module, then run until a stop signal.
#include <csignal>
#include <iostream>
#include <memory>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "service/ServerContainerUnit.h"
#include "shell/ConfigIni.h"

int main() {
    tms::captureRegionalSettings();
    tms::TConfigFile ConfigFile(tms::TConfigFile::defaultFileName());

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tms::TdtmConexao dtmConexao(ConfigFile, tms::TdtmConexao::defaultLogFolder());
    std::cout << "Database " << ConfigFile.ConexaoLocal().GetStringConexao() << ": ";
    try {
        dtmConexao.FDConnection1().open();
        std::cout << "Conexão ATIVA" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Conexão INATIVA (" << e.what() << ")" << std::endl;
    }
    dtmConexao.FDConnection1().close();

    tms::ServiceModules modules{dtmConexao, nullptr};
    std::unique_ptr<tms::TServerContainer1> ServerContainer1;
    try {
        ServerContainer1 = std::make_unique<tms::TServerContainer1>(modules);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    std::cout << "Listening on port " << ServerContainer1->port() << std::endl;

    int sig = 0;
    sigwait(&stopSignals, &sig);
    return 0;
}
