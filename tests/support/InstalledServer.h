#pragma once
// A copy of the server executable in a folder of its own, with settings for a test
// database, started as a whole headless process. For the tests of the program as a
// whole (start, stop, crash); one object per test, not shared between threads.
#include <QProcess>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/HttpClient.h"
#include "support/TestSupport.h"

namespace tms::test {

inline unsigned short freePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::tcp::v4(), 0});
    return a.local_endpoint().port();
}

struct InstalledServer {
    TempDir dir;
    unsigned short port = freePort();
    std::filesystem::path exe = dir.path() / "TovakMobileServer";
    std::vector<std::pair<QString, QString>> env;  // more environment for the process

    // database: a path from freshDatabase; settings: more lines for the settings file.
    InstalledServer(const std::string& database, const std::string& settings = "") {
        std::filesystem::copy_file(TMS_SERVER_EXE, exe);
        writeSettings(dir.path() / "TovakMobileServer.INI", database,
                      "[SERVIDOR_MOBILE]\nPorta=" + std::to_string(port) + "\n" + settings);
    }
    // Starts a copy without a display (as a service runs it); it may still be starting.
    std::unique_ptr<QProcess> start() {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        for (const auto& [name, value] : this->env) env.insert(name, value);
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(exe.string()), {});
        p->waitForStarted();
        return p;
    }
    // Whether the server answers a call within 5 seconds.
    bool answers() {
        for (int i = 0; i < 100; ++i) {
            try {
                HttpClient c(port);
                if (c.get(kApi + "GetComandaFinal").status == 200) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace tms::test
