// The status window's panel of waiting tickets and its line per printer: shown while
// the spooler is down, cleared once the tickets have printed.
#include <gtest/gtest.h>

#include <QDateTime>
#include <thread>

#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"
#include "shell/MainServer.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"
#include "tickets/TicketQueue.h"
#include "tickets/TicketTexts.h"

using namespace tms;
using namespace tms::test;

// Queues two tickets while CUPS is stopped, checks the warning that the main window shows, then
// starts CUPS again and checks that the warning goes away once they have printed. The window is
// refreshed by calling updateQueueStatus() directly, after polling has shown that the queue
// reached the wanted state. The second test needs no spooler or database: it passes hand-made
// PrinterStatus values to printerLine() and compares the wording.
TEST(QueueStatusWindow, ShowsHowManyWaitSinceWhenAndClearsWhenPrinted) {
    TempDir dir;
    writeSettings(dir.path() / "T.INI", freshDatabase("queue_status_tests"),
                  "[RESTAURANTE]\nImpressora1=Cozinha\n");
    TConfigFile config(dir.path() / "T.INI");
    TdtmConexao dtm(config, dir.path() / "ServerLogs");
    TdtmRelatorio printing(dtm, std::make_shared<report::CupsPrintSink>());
    // The callbacks hold references to dtm and printing, so the queue is declared after both and
    // destroyed before them. The window takes a pointer to the queue and follows for the same
    // reason.
    TicketQueue queue(dir.path() / "TicketQueue", {printing.router(nullptr),
                                                   [&](const std::string& m) { dtm.GravarLog(m); },
                                                   [] { return 30; },
                                                   {},
                                                   {},
                                                   {},
                                                   [&] { return printing.printerQueues(); }});
    TfrmMainServer w(config, dtm, &queue);
    // Jobs left by an earlier run would upset the count of two printed tickets below.
    clearJobs({"Cozinha"});

    KitchenTicket t;
    t.printer = "Cozinha";
    t.mesa = 7;
    t.lines.push_back({1, "1", 7, "MARIA", "10", "SOPA", 1, "UN", 10, "ANA", ""});
    // CUPS must be down before the tickets are queued, or they could print before the window is
    // looked at.
    run(std::string(TMS_SOURCE_DIR) + "/scripts/cups-stop.sh");
    queue.enqueue({t, t});
    // Waits up to 5 s (100 x 50 ms) for the first print error in the log, since the printer's line
    // can give its reason only after a failed attempt. Running out of time is not reported here
    // but by the comparisons below.
    for (int i = 0;
         i < 100 && readFile(dtm.log().currentFile()).find("Erro ao imprimir") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.updateQueueStatus();
    // Text, colour and queue state are all copied while CUPS is down, because they change once it
    // is back and the tickets print.
    std::string shown = w.StatusPanel2->text().toStdString();
    ASSERT_EQ(w.LbImpressoras.size(), 1u);
    std::string printerShown = w.LbImpressoras[0]->text().toStdString();
    QColor printerColour = w.LbImpressoras[0]->palette().color(QPalette::WindowText);
    PrinterStatus cozinha = queue.printerStatus().at(0);
    auto since = QDateTime::fromMSecsSinceEpoch(queue.status().oldestMs)
                     .toString(QStringLiteral("HH:mm:ss"))
                     .toStdString();
    run(std::string(TMS_SOURCE_DIR) + "/scripts/test-services.sh start >/dev/null");
    EXPECT_EQ(shown, "2 pedidos aguardando impressão desde " + since);
    // The printer's own line says why, once the failure is known.
    EXPECT_EQ(printerShown, TfrmMainServer::printerLine(cozinha).toStdString());
    // The comparison above would pass with any wording, as both sides come from printerLine();
    // this one fixes the words. rfind with position 0 tests only the start of the text, leaving
    // the time open.
    EXPECT_EQ(printerShown.rfind("Impressora 1 — Cozinha: serviço de impressão parado desde ", 0),
              0u)
        << printerShown;
    EXPECT_EQ(printerColour, TfrmMainServer::toneColor(TfrmMainServer::Tone::Trouble));
    EXPECT_NE(printerShown.find(", 2 pedidos aguardando"), std::string::npos) << printerShown;

    EXPECT_EQ(waitJobs({"Cozinha"}, 2, 30).size(), 2u);
    // A job seen in the spooler may still be counted as waiting by the queue for a moment, so the
    // refresh waits until the count is zero, for 5 s at most.
    for (int i = 0; i < 100 && queue.status().waiting > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.updateQueueStatus();
    EXPECT_TRUE(w.StatusPanel2->text().isEmpty()) << w.StatusPanel2->text().toStdString();
    EXPECT_EQ(w.LbImpressoras[0]->text().toStdString(),
              "Impressora 1 — Cozinha: imprimindo normalmente");
    // Trouble and normal read apart.
    EXPECT_NE(w.LbImpressoras[0]->palette().color(QPalette::WindowText), printerColour);
}

TEST(QueueStatusWindow, APrinterLineSaysItsStateInAWaitersWords) {
    // Both times are built as local time, so the hours in the expected texts hold in any time
    // zone.
    int64_t at2031 = QDateTime(QDate(2026, 12, 13), QTime(20, 31)).toMSecsSinceEpoch();
    int64_t at2029 = QDateTime(QDate(2026, 12, 13), QTime(20, 29)).toMSecsSinceEpoch();
    auto status = [](std::string queue, bool up, std::string reason, int64_t since,
                     std::string backup, bool failover, size_t waiting, int64_t oldest) {
        PrinterStatus s;
        s.number = 1;
        s.queue = std::move(queue);
        s.up = up;
        s.reason = std::move(reason);
        s.sinceMs = since;
        s.backup = std::move(backup);
        s.failover = failover;
        s.waiting = waiting;
        s.oldestMs = oldest;
        return s;
    };
    // A backup is named only while tickets are diverted to it, and then the waiting count is left
    // out, as in the second case with 2 waiting. A printer that works shows the time of its oldest
    // ticket; one that is down shows when the trouble began and just the count, with "pedido" in
    // the singular for 1.
    struct Case {
        PrinterStatus s;
        const char* shown;
    } cases[] = {
        {status("Cozinha", true, "", 0, "Bar", false, 0, 0),
         "Impressora 1 — Cozinha: imprimindo normalmente"},
        {status("Cozinha", false, "sem papel", at2031, "Bar", true, 2, at2031),
         "Impressora 1 — Cozinha: sem papel desde 20:31, desviando para Bar"},
        {status("Bar", true, "", 0, "", false, 3, at2029),
         "Impressora 1 — Bar: 3 pedidos aguardando desde 20:29"},
        {status("Bar", false, "fila parada no CUPS", at2029, "", false, 1, at2029),
         "Impressora 1 — Bar: fila parada no CUPS desde 20:29, 1 pedido aguardando"},
    };
    for (const auto& c : cases) EXPECT_EQ(TfrmMainServer::printerLine(c.s).toStdString(), c.shown);
}
