// Pictures of the status window (database reachable and not) and of both pages of the
// settings dialog for the README: screenshots SETTINGS.INI OUTPUT_FOLDER
// The settings point at a reachable database; the second picture uses a wrong path and
// shows why. In the first, two kitchen tickets wait for a printer that is off. The
// dialog's second page shows a value it could not read, marked. The last window has a
// misspelt queue and a queue only a station's screens show.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>

#include "base/Errors.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "display/KitchenScreens.h"
#include "printing/PrintSink.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/MainServer.h"
#include "tickets/TicketQueue.h"

using namespace tms;

namespace {
// The kitchen's printer, switched off: its queue says so and takes no ticket.
class Switched : public Destination {
  public:
    int32_t send(const KitchenTicket&, const std::string&, const std::string&) override {
        throw AppError("Impressora \"Cozinha\" desligada");
    }
    JobState jobState(int32_t) override { return JobState::Aborted; }
    QueueState queueState(const std::string&) override { return queue; }
    void cancel(int32_t) override {}
    // Stopped by the spooler after the printer did not answer.
    QueueState queue{true, true, true, "desligada ou sem resposta", ""};
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SETTINGS.INI OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    captureRegionalSettings();
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tovak Mobile Server"));
    std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);
    TConfigFile config(argv[1]);
    auto shoot = [&](QWidget& w, const char* name) {
        w.show();
        QApplication::processEvents();
        w.grab().save(QString::fromStdString((out / name).string()));
        std::printf("%s\n", (out / name).c_str());
    };
    // The window once its watch has answered (the database, the bill printer).
    auto settle = [](TfrmMainServer& w, auto done) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && !done()) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            w.updateStatus();
        }
    };
    report::CupsPrintSink spooler;
    auto billProbe = [&](const std::string& queue) { return spooler.queueState(queue); };
    auto billShown = [](TfrmMainServer& w) {
        return !w.LbImpressoras.empty() && w.LbImpressoras.back()->text().contains(':');
    };
    {
        TdtmConexao dtm(config, "/tmp/screenshot-logs");
        // The kitchen's printer is off: two tickets of the demo menu wait for it.
        std::filesystem::path journal = "/tmp/screenshot-queue";
        std::filesystem::remove_all(journal);
        Switched off;
        TicketQueue queue(journal, {DestinationRouter(off),
                                    [](const std::string&) {},
                                    [] { return 30; },
                                    {},
                                    [](const std::string&) { return std::string(); },
                                    [] { return 15; },
                                    [] {
                                        return std::vector<std::string>{"Cozinha", "Bar", ""};
                                    }});
        KitchenTicket t;
        t.printer = "Cozinha";
        t.mesa = 12;
        t.lines.push_back(
            {1, "Cozinha", 12, "JANELA", "401", "FILÉ À PARMEGIANA", 1, "UN", 101, "ANA", ""});
        queue.enqueue({t, t});
        TfrmMainServer w(config, dtm, &queue, billProbe);
        w.setListening(static_cast<unsigned short>(config.ServidorMobile().Porta()), 0);
        settle(w, [&] {
            return billShown(w) && !w.LbImpressoras.empty() &&
                   w.LbImpressoras[0]->text().contains(QStringLiteral("desde"));
        });
        w.TrayIcon1DblClick();
        shoot(w, "main-window-connected.png");
        {
            TfrmConfiguracaoAplicativo d(&w, config);
            shoot(d, "settings-dialog.png");
        }
        // A value the dialog cannot read: shown as written, marked, kept.
        config.file().writeString("RESTAURANTE", "TempoImpressora", "quinze");
        {
            TfrmConfiguracaoAplicativo d(&w, config);
            d.Paginas->setCurrentWidget(d.pgAvancado);
            shoot(d, "settings-dialog-advanced.png");
        }
        queue.stop(std::chrono::milliseconds(0));
    }
    std::string path = config.ConexaoLocal().Caminho();
    config.ConexaoLocal().SetCaminho("/var/lib/firebird/restaurante.fdb");
    {
        TdtmConexao dtm(config, "/tmp/screenshot-logs");
        TfrmMainServer w(config, dtm, nullptr, billProbe);
        w.setListening(static_cast<unsigned short>(config.ServidorMobile().Porta()), 0);
        settle(w, [&] { return billShown(w) && !w.LbMotivo->text().isEmpty(); });
        w.TrayIcon1DblClick();
        shoot(w, "main-window-not-connected.png");
    }
    config.ConexaoLocal().SetCaminho(path);
    // A misspelt queue ("Bra" for "Bar"): no queue, no station's; and a station's own
    // queue that CUPS does not have, only shown on its screens.
    config.Restaurante().Setimpressora2("Bra");
    config.Restaurante().Setimpressora3("TelaGrelha");
    config.file().writeString("TELAS", "Grelha", "TelaGrelha");
    {
        TdtmConexao dtm(config, "/tmp/screenshot-logs");
        std::filesystem::path folder = "/tmp/screenshot-screens";
        std::filesystem::remove_all(folder);
        auto screens = startScreens(folder, dtm);
        TfrmMainServer w(config, dtm, nullptr, billProbe, QueueLookup{&spooler, screens.get()});
        w.setListening(static_cast<unsigned short>(config.ServidorMobile().Porta()), 0);
        settle(w, [&] {
            return billShown(w) && w.LbImpressoras.size() > 1 &&
                   w.LbImpressoras[1]->text().contains(QStringLiteral("inexistente"));
        });
        w.TrayIcon1DblClick();
        shoot(w, "main-window-missing-queue.png");
    }
    return 0;
}
