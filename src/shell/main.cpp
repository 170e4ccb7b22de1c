// Entry sequence of the server: settings, single-instance guard, then the database
// module, the printing module, the HTTP service and the main window, in that order;
// the window loop runs until the main window closes.
#include <QApplication>
#include <QMessageBox>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/Platform.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "display/KitchenScreens.h"
#include "printing/datamodule_relatorio.h"
#include "service/ServerContainerUnit.h"
#include "service/ServerStatus.h"
#include "settings/ConfigIni.h"
#include "shell/CheckPrevious.h"
#include "shell/MainServer.h"
#include "shell/SignalHandler.h"
#include "shell/UiFonts.h"
#include "tickets/TicketQueue.h"

using namespace tms;

#ifndef TMS_VERSION
#define TMS_VERSION "unknown"
#endif

namespace {
const char* const kServiceName = "tovak-mobile-server";

// "path" or "path -> target" when the path is a symlink (as the package installs them).
std::string describePath(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(p, ec)) return p.string();
    return p.string() + " -> " + std::filesystem::read_symlink(p, ec).string();
}

const char* const kUsage = "Uso: TovakMobileServer [--version | --help]\n";

void printHelp() {
    std::printf(
        "%s"
        "O servidor de pedidos do aplicativo dos garçons. Não aceita outras opções: tudo se\n"
        "define no arquivo de configurações. Sem tela, roda sem janela e escreve as linhas\n"
        "do log também na saída de erros.\n\n"
        "  Configurações: %s\n"
        "  Log:           %s/aaaammdd.log\n\n"
        "Valores e números seguem o formato regional do ambiente (LC_ALL, LC_NUMERIC ou\n"
        "LANG, p. ex. pt_BR.UTF-8); o log diz qual vale a cada início.\n"
        "Instalado pelo pacote, roda como serviço: systemctl start|stop|restart %s\n",
        kUsage, describePath(TConfigFile::defaultFileName()).c_str(),
        describePath(TdtmConexao::defaultLogFolder()).c_str(), kServiceName);
}

// The regional format the environment asks for and the one the C library granted:
// a locale that is not installed leaves the "C" format, which the start line shows.
struct RegionalInForce {
    std::string requested;
    std::string granted;
};

RegionalInForce regionalFromEnvironment() {
    RegionalInForce r;
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            r.requested = v;
            break;
        }
    }
    const char* granted = std::setlocale(LC_NUMERIC, "");
    r.granted = granted ? granted : "C";
    std::setlocale(LC_NUMERIC, "C");
    captureRegionalSettings();
    return r;
}

// The start line: the version, the ports in use and the regional format.
std::string startLogLine(const RegionalInForce& r, const TServerContainer1& server) {
    std::string line =
        std::string("Tovak Mobile Server ") + TMS_VERSION + " iniciado; HTTP na porta " +
        std::to_string(server.port()) +
        (server.httpsPort() ? ", HTTPS na porta " + std::to_string(server.httpsPort())
                            : std::string(", sem HTTPS")) +
        "; formato regional: " + r.granted;
    if (!r.requested.empty() && r.requested != r.granted)
        line += " (" + r.requested + " não está instalado)";
    return line + "; valores como " + moneyText(Decimal{123450, 2});
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("TovakMobileServer %s\n", TMS_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
        // A mistyped option must not start a server the caller did not mean to start.
        std::fprintf(stderr, "TovakMobileServer: opção desconhecida: %s\n%s", argv[i], kUsage);
        return 2;
    }
    // Started by hand as root where the service keeps its files: whatever it wrote
    // there (log, ticket journal) would then be root's, and the service could no
    // longer start. It refuses, and says how to run it.
    if (auto owner =
            ownerWhenRunAsRoot({TdtmConexao::defaultLogFolder(), TicketQueue::defaultFolder()})) {
        std::fprintf(stderr,
                     "TovakMobileServer: as pastas deste servidor (%s, %s) pertencem ao "
                     "usuário %s;\nexecutado como root, ele deixaria nelas arquivos que esse "
                     "usuário não pode gravar.\nUse systemctl start %s (ou execute-o como %s).\n",
                     TdtmConexao::defaultLogFolder().string().c_str(),
                     TicketQueue::defaultFolder().string().c_str(), owner->c_str(), kServiceName,
                     owner->c_str());
        return 1;
    }
    StopSignals::blockInThisProcess();  // before any thread exists
    const RegionalInForce regionalFormat = regionalFromEnvironment();
    // The settings exist before anything else runs and are released last.
    auto ConfigFile = std::make_unique<TConfigFile>(TConfigFile::defaultFileName());

    // No display (a server machine, a service): the same start-up, off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");  // protocol and database texts never follow the locale
    QApplication::setApplicationName(QStringLiteral("TovakMobileServer"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tovak Mobile Server"));
    QApplication::setQuitOnLastWindowClosed(false);  // only closing the main window ends it
    const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen");
    loadPortugueseQtTexts();  // without them the few texts of Qt's own stay in English

    // Stop requests are taken from here on and served by the window loop, so a signal
    // that comes during start-up closes the window as soon as the loop runs; before
    // the window exists it ends whatever loop runs (a failure being shown).
    std::unique_ptr<TfrmMainServer> frmMainServer;
    std::string stopReason = "janela fechada";
    StopSignals stop([&](const char* signal) {
        stopReason = std::string("sinal ") + signal;
        if (frmMainServer)
            frmMainServer->close();
        else
            QApplication::quit();
    });
    std::unique_ptr<TdtmConexao> dtmConexao;

    // A start that cannot go on: the reason goes to the log when there is one (and to
    // standard error without a display), and on a display into a box that does not
    // hold a stop request (SIGTERM ends it as closing it does).
    auto fail = [&](const std::string& message) {
        if (dtmConexao) dtmConexao->GravarLog("Início interrompido: " + message);
        if (headless) {
            if (!dtmConexao) std::fprintf(stderr, "Tovak Mobile Server: %s\n", message.c_str());
            return 1;
        }
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Tovak Mobile Server"),
                        QString::fromStdString(message), QMessageBox::Ok);
        QObject::connect(&box, &QMessageBox::finished, &app, &QApplication::quit);
        box.show();
        app.exec();
        return 1;
    };

    TCheckPrevious guard(QString::fromStdString(executablePath().string()));
    try {
        if (guard.CheckPreviousInstance([&] {
                if (frmMainServer) frmMainServer->bringForward();
            })) {
            // Turned away: said where a copy that is told to run can be seen (a script
            // or a service manager reads the exit status).
            std::string where = guard.runningCopy();
            std::fprintf(stderr,
                         "Tovak Mobile Server: outra cópia já está em execução (%s) a partir de "
                         "%s; a janela dela foi chamada à frente. Esta cópia termina.\n",
                         where.empty() ? "processo desconhecido" : where.c_str(),
                         executablePath().string().c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The counters of the status page and the metrics, from the start on.
    ServiceMonitor monitor;
    monitor.setRegionalFormat(regionalFormat.granted + " (valores como " +
                              moneyText(Decimal{123450, 2}) + ")");
    auto spooler = std::make_shared<report::CupsPrintSink>();
    std::unique_ptr<TdtmRelatorio> dtmRelatorio;
    std::unique_ptr<KitchenScreens> screens;  // outlives the queue, which shows tickets there
    std::unique_ptr<TicketQueue> ticketQueue;
    std::unique_ptr<ServiceModules> modules;
    std::unique_ptr<TServerContainer1> ServerContainer1;
    try {
        dtmConexao = std::make_unique<TdtmConexao>(*ConfigFile, TdtmConexao::defaultLogFolder());
        // Headless, log lines also go to standard error, where a service manager's
        // journal takes them.
        dtmConexao->log().setEchoToStderr(headless);
        dtmRelatorio = std::make_unique<TdtmRelatorio>(*dtmConexao, spooler);
        screens = startScreens(TicketQueue::defaultFolder(), *dtmConexao);
        ticketQueue = dtmRelatorio->startQueue(TicketQueue::defaultFolder(), screens.get());
        modules = std::make_unique<ServiceModules>(
            ServiceModules{*dtmConexao, dtmRelatorio.get(), &monitor, screens.get()});
        ServerContainer1 = std::make_unique<TServerContainer1>(*modules);
        dtmConexao->GravarLog(startLogLine(regionalFormat, *ServerContainer1));
        if (auto warning = nonBrazilianFormatWarning(); !warning.empty())
            dtmConexao->GravarLog(warning);
        guard.announce("processo " + std::to_string(QCoreApplication::applicationPid()) +
                       ", porta " + std::to_string(ServerContainer1->port()));
        frmMainServer = std::make_unique<TfrmMainServer>(
            *ConfigFile, *dtmConexao, ticketQueue.get(),
            [&](const std::string& queue) { return dtmRelatorio->queueState(queue); },
            dtmRelatorio->queueLookup(screens.get()));
        frmMainServer->setListening(ServerContainer1->port(), ServerContainer1->httpsPort());
    } catch (const std::exception& e) {
        ServerContainer1.reset();
        if (ticketQueue) ticketQueue->stop(std::chrono::milliseconds(0));
        return fail(e.what());
    }

    app.exec();
    const auto stopping = std::chrono::steady_clock::now();
    dtmConexao->GravarLog("Parando o servidor (" + stopReason + ")");

    // Bills waiting for the spooler answer at once (taking a job of theirs back within
    // a spooler request's limit), so that they do not hold the stop.
    constexpr auto kDrain = std::chrono::seconds(5);
    spooler->endRequestsAt(std::chrono::steady_clock::now() + kDrain);
    dtmRelatorio->stopBills();
    // The service stops (calls in progress answer first), then the modules go.
    frmMainServer.reset();
    ServerContainer1.reset();
    // A few seconds for the waiting tickets, whatever the spooler does (a request to it
    // still running then ends); the rest stays in the journal.
    spooler->endRequestsAt(std::chrono::steady_clock::now() + kDrain);
    ticketQueue->stop(kDrain);
    dtmRelatorio->setQueue(nullptr);
    ticketQueue.reset();
    modules.reset();
    screens.reset();
    dtmRelatorio.reset();
    dtmConexao->GravarLog("Servidor parado em " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - stopping)
                                             .count()) +
                          " ms");
    dtmConexao.reset();
    ConfigFile.reset();
    return 0;
}
