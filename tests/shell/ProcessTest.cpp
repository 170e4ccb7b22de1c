// The program as a whole: started as a process (headless), a second copy, stop by
// signal under load, a start after a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "support/HttpClient.h"
#include "support/InstalledServer.h"
#include "support/TestSupport.h"

using namespace tms::test;

namespace {
// A copy of the server with settings for the test database.
struct Installed : InstalledServer {
    Installed() : InstalledServer(database()) {}
    static const std::string& database() {
        static std::string db = freshDatabase("process_tests");
        return db;
    }
};

// Everything the copy has logged (its ServerLogs folder).
std::string logged(const InstalledServer& s) {
    std::string all;
    if (std::filesystem::exists(s.dir.path() / "ServerLogs"))
        for (const auto& f : std::filesystem::directory_iterator(s.dir.path() / "ServerLogs"))
            all += readFile(f.path());
    return all;
}
}  // namespace

TEST(Process, SecondCopyEndsAtOnceAndStopSignalEndsCleanly) {
    Installed a;
    auto first = a.start();
    ASSERT_TRUE(a.answers());
    // Started: its window has tested the database.
    for (int i = 0; i < 100 && logged(a).find(": Conexão ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = a.start();
    ASSERT_TRUE(second->waitForFinished(5000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    // It says why it ends, and where the running copy is.
    EXPECT_EQ(second->exitCode(), 1);
    std::string said = second->readAllStandardError().toStdString();
    EXPECT_NE(said.find("outra cópia já está em execução (processo " +
                        std::to_string(first->processId()) + ", porta " + std::to_string(a.port) +
                        ") a partir de " + a.exe.string()),
              std::string::npos)
        << said;

    // A copy from another folder runs too (it then meets the first on the port).
    Installed b;
    auto other = b.start();
    EXPECT_TRUE(b.answers());
    ::kill(static_cast<pid_t>(other->processId()), SIGTERM);
    EXPECT_TRUE(other->waitForFinished(10000));

    // Stop under load: calls in progress get whole answers, the process exits 0.
    std::atomic<bool> run{true};
    std::atomic<int> whole{0}, broken{0};
    std::mutex m;
    std::string firstBroken;
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&] {
            while (run) {
                try {
                    HttpClient c(a.port);
                    while (run) {
                        Reply r = c.get(kApi + "ListarMesasAbertas");
                        if (r.status == 200 && r.body.rfind("{\"result\":", 0) == 0) {
                            ++whole;
                        } else {
                            ++broken;
                            std::lock_guard l(m);
                            if (firstBroken.empty())
                                firstBroken = std::to_string(r.status) + " " + r.body;
                        }
                    }
                } catch (const std::exception&) {
                    // refused or closed between calls: the server is stopping
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    EXPECT_TRUE(first->waitForFinished(10000));
    run = false;
    for (auto& t : load) t.join();
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_GT(whole, 0);
    EXPECT_EQ(broken, 0) << firstBroken;
    // The stop is in the log: asked by whom, and done.
    std::string log = logged(a);
    EXPECT_NE(log.find(" - Parando o servidor (sinal SIGTERM)"), std::string::npos) << log;
    EXPECT_NE(log.find(" - Servidor parado em "), std::string::npos) << log;
}

TEST(Process, StartAfterACrashRuns) {
    Installed a;
    auto first = a.start();
    ASSERT_TRUE(a.answers());
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    first->waitForFinished(5000);
    auto again = a.start();
    EXPECT_TRUE(a.answers());
    EXPECT_EQ(again->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(again->processId()), SIGINT);
    EXPECT_TRUE(again->waitForFinished(10000));
    EXPECT_EQ(again->exitCode(), 0);
}

TEST(Process, PortInUseEndsTheStartWithItsMessage) {
    Installed a;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::tcp::v4(), a.port});
    auto p = a.start();
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_NE(p->exitCode(), 0);
    EXPECT_NE(
        p->readAllStandardError().toStdString().find("Não foi possível escutar na porta HTTP"),
        std::string::npos);
    EXPECT_NE(logged(a).find("Início interrompido: Não foi possível escutar na porta HTTP"),
              std::string::npos)
        << logged(a);
}

// On a display the failure is shown in a box, and a stop request still ends the copy
// while the box waits for a click.
TEST(Process, AFailureShownOnADisplayDoesNotHoldAStop) {
    Installed a;
    a.env.push_back({"QT_QPA_PLATFORM", "minimal"});  // a display, not the headless start
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::tcp::v4(), a.port});
    auto p = a.start();
    for (int i = 0; i < 200 && logged(a).find("Início interrompido") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(logged(a).find("Início interrompido: Não foi possível escutar na porta HTTP"),
              std::string::npos)
        << logged(a);
    EXPECT_FALSE(p->waitForFinished(500));  // the box is up
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(5000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 1);
}

TEST(Process, AnUnknownOptionIsAnErrorWithTheUsageAndStartsNothing) {
    Installed a;
    for (const char* option : {"--bogus-option", "-x", "extra"}) {
        SCOPED_TRACE(option);
        QProcess p;
        p.start(QString::fromStdString(a.exe.string()), {QString::fromLatin1(option)});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2);
        std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(err.find(std::string("opção desconhecida: ") + option), std::string::npos) << err;
        EXPECT_NE(err.find("Uso: TovakMobileServer [--version | --help]"), std::string::npos)
            << err;
        EXPECT_FALSE(std::filesystem::exists(a.dir.path() / "ServerLogs"));
        EXPECT_FALSE(std::filesystem::exists(a.dir.path() / "TicketQueue"));
    }
}

TEST(Process, RunAsRootWhereTheServiceUserOwnsTheFoldersIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the test command runs as root)";
    Installed a;
    // The folders as the package makes them: the service user's (here: nobody's).
    const uid_t nobody = 65534;
    for (const char* folder : {"ServerLogs", "TicketQueue"}) {
        std::filesystem::create_directory(a.dir.path() / folder);
        ASSERT_EQ(::chown((a.dir.path() / folder).c_str(), nobody, nobody), 0);
    }
    auto p = a.start();
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_EQ(p->exitCode(), 1);
    std::string err = p->readAllStandardError().toStdString();
    EXPECT_NE(err.find("systemctl start tovak-mobile-server"), std::string::npos) << err;
    for (const char* folder : {"ServerLogs", "TicketQueue"})
        EXPECT_TRUE(std::filesystem::is_empty(a.dir.path() / folder)) << folder;

    // Folders of root's own (a copy run by hand): it runs.
    for (const char* folder : {"ServerLogs", "TicketQueue"})
        ASSERT_EQ(::chown((a.dir.path() / folder).c_str(), 0, 0), 0);
    auto again = a.start();
    EXPECT_TRUE(a.answers());
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    EXPECT_TRUE(again->waitForFinished(10000));
}

TEST(Process, AHeadlessStartSaysWhetherTheDatabaseAnswered) {
    struct Case {
        bool reachable;
        const char* expected;
    } cases[] = {{true, ": Conexão ATIVA\n"}, {false, ": Conexão INATIVA ("}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        InstalledServer a(c.reachable ? Installed::database() : "/nao/existe.fdb");
        auto p = a.start();
        ASSERT_TRUE(a.answers());
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        ASSERT_TRUE(p->waitForFinished(10000));
        std::string err = p->readAllStandardError().toStdString();
        std::string line = "Banco de dados 127.0.0.1/3050:" +
                           std::string(c.reachable ? Installed::database() : "/nao/existe.fdb") +
                           c.expected;
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}
