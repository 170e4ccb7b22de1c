// Pictures of the status window (database reachable and not) and of the settings
// dialog for the README: screenshots SETTINGS.INI OUTPUT_FOLDER
// The settings point at a reachable database; the second picture uses a wrong path.
#include <QApplication>
#include <cstdio>
#include <filesystem>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "shell/ConfiguracaoAplicativo.h"
#include "shell/MainServer.h"

using namespace tms;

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
    {
        TdtmConexao dtm(config, "/tmp/screenshot-logs");
        TfrmMainServer w(config, dtm);
        w.TrayIcon1DblClick();
        shoot(w, "main-window-connected.png");
        TfrmConfiguracaoAplicativo d(&w, config);
        shoot(d, "settings-dialog.png");
    }
    std::string path = config.ConexaoLocal().Caminho();
    config.ConexaoLocal().SetCaminho("/var/lib/firebird/restaurante.fdb");
    {
        TdtmConexao dtm(config, "/tmp/screenshot-logs");
        TfrmMainServer w(config, dtm);
        w.TrayIcon1DblClick();
        shoot(w, "main-window-not-connected.png");
    }
    config.ConexaoLocal().SetCaminho(path);
    return 0;
}
