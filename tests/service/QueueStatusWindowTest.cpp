// The status window's panel of waiting tickets: shown while the spooler is down,
// cleared once the tickets have printed.
#include <gtest/gtest.h>

#include <QDateTime>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/TicketQueue.h"
#include "printing/datamodule_relatorio.h"
#include "shell/MainServer.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

TEST(QueueStatusWindow, ShowsHowManyWaitSinceWhenAndClearsWhenPrinted) {
    TempDir dir;
    writeSettings(dir.path() / "T.INI", freshDatabase("queue_status_tests"),
                  "[RESTAURANTE]\nImpressora1=Cozinha\n");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "ServerLogs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());
    TicketQueue queue(dir.path() / "TicketQueue", {&printing,
                                                   [&](const std::string& m) { dtm.GravarLog(m); },
                                                   [] { return 30; },
                                                   {},
                                                   {},
                                                   {},
                                                   {}});
    TfrmMainServer w(config, dtm, &queue);
    clearJobs({"Cozinha"});

    KitchenTicket t;
    t.printer = "Cozinha";
    t.mesa = 7;
    t.lines.push_back({1, "1", 7, "MARIA", "10", "SOPA", 1, "UN", 10, "ANA", ""});
    run("pkill -x cupsd; sleep 0.3");
    queue.enqueue({t, t});
    for (int i = 0;
         i < 100 && readFile(dtm.log().currentFile()).find("Erro ao imprimir") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.updateQueueStatus();
    std::string shown = w.StatusPanel2->text().toStdString();
    auto since = QDateTime::fromMSecsSinceEpoch(queue.status().oldestMs)
                     .toString(QStringLiteral("HH:mm:ss"))
                     .toStdString();
    run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");
    EXPECT_EQ(shown, "2 pedidos aguardando impressão desde " + since);

    EXPECT_EQ(waitJobs({"Cozinha"}, 2, 30).size(), 2u);
    for (int i = 0; i < 100 && queue.status().waiting > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.updateQueueStatus();
    EXPECT_TRUE(w.StatusPanel2->text().isEmpty()) << w.StatusPanel2->text().toStdString();
}
