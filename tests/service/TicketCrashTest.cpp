// The whole server killed with SIGKILL after it answered orders whose tickets could
// not print yet (spooler stopped): the next start prints them, once.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <boost/asio.hpp>
#include <thread>

#include "support/HttpClient.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"

using namespace tms::test;

namespace {
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

unsigned short freePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::tcp::v4(), 0});
    return a.local_endpoint().port();
}

std::string order(int mesa, const std::string& product) {
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":10},"hrabertura":"2024-07-15T20:30:00",)"
           R"("responsavel":"MARIA","itens":[{"idproduto":10,"nomeproduto":")" +
           product +
           R"(","quantidade":1,"unidade":"UN","valorunitario":5,"impressora":1,"novo":true,)"
           R"("adicionais":[]}]})";
}
}  // namespace

TEST(TicketCrash, KilledWithTicketsWaitingPrintsThemAtTheNextStart) {
    TempDir dir;
    unsigned short port = freePort();
    auto exe = dir.path() / "TovakMobileServer";
    std::filesystem::copy_file(TMS_SERVER_EXE, exe);
    writeSettings(dir.path() / "TovakMobileServer.INI", freshDatabase("ticket_crash_tests"),
                  "[SERVIDOR_MOBILE]\nPorta=" + std::to_string(port) +
                      "\n[RESTAURANTE]\nImpressora1=Cozinha\n");
    auto start = [&] {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(exe.string()), {});
        p->waitForStarted();
        for (int i = 0; i < 100; ++i) {
            try {
                HttpClient c(port);
                if (c.get(kApi + "GetComandaFinal").status == 200) break;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return p;
    };
    clearJobs(kQueues);
    const std::string services = std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start";

    auto first = start();
    run("pkill -x cupsd; sleep 0.3");
    std::vector<std::string> bodies;
    {
        HttpClient c(port);
        for (int mesa : {81, 82})
            bodies.push_back(c.request("POST", kApi + "Comanda", order(mesa, "PRATO")).body);
    }
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    first->waitForFinished(5000);
    run(services + " >/dev/null");
    for (const auto& b : bodies) EXPECT_EQ(b, R"({"result":[true]})");
    EXPECT_TRUE(waitJobs(kQueues, 1, 3).empty());  // the killed server printed nothing

    auto again = start();
    auto jobs = waitJobs(kQueues, 2, 20);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 81");
    EXPECT_EQ(jobs[1].title, "Impressão pedido mesa 82");
    EXPECT_NE(pdfText(jobs[0].pdf).text().find("PRATO"), std::string::npos);
    ::kill(static_cast<pid_t>(again->processId()), SIGTERM);
    EXPECT_TRUE(again->waitForFinished(10000));
    EXPECT_EQ(again->exitCode(), 0);

    // Printed tickets are ended in the journal: a third start prints nothing more.
    auto third = start();
    EXPECT_EQ(waitJobs(kQueues, 3, 4).size(), 2u);
    ::kill(static_cast<pid_t>(third->processId()), SIGTERM);
    EXPECT_TRUE(third->waitForFinished(10000));
}
