// The ticket journal on a full or failing disk, the whole server with the journal's
// writes or flushes made to fail on demand: an order is refused with nothing stored,
// or stored with its ticket printed at once; never answered true with no ticket on
// its way.
#include <gtest/gtest.h>

#include <QProcess>
#include <thread>

#include "support/HttpClient.h"
#include "support/InstalledServer.h"
#include "support/PrintCapture.h"
#include "support/TestSupport.h"

using namespace tms::test;

namespace {
// All the test queues are watched, not only Cozinha, so that a ticket sent to the wrong printer or
// printed twice changes the job count.
const std::vector<std::string> kQueues = {"Cozinha", "Bar", "Grelha", "Caixa"};

// One new line for printer 1, so a stored order makes a single ticket whether lines are grouped or
// not. The table number serves as the bill id too.
std::string order(int mesa) {
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":10},"hrabertura":"2024-07-15T20:30:00",)"
           R"("responsavel":"MARIA","itens":[{"idproduto":10,"nomeproduto":"PRATO","quantidade":1,)"
           R"("unidade":"UN","valorunitario":5,"impressora":1,"novo":true,"adicionais":[]}]})";
}

// A server whose journal fails in `mode` ("write" or "sync") while `trigger` exists.
struct FailingServer {
    InstalledServer server;
    std::filesystem::path trigger = server.dir.path() / "fail-now";
    std::unique_ptr<QProcess> process;

    FailingServer(const std::string& db, const char* mode, bool grouped)
        : server(db, "[RESTAURANTE]\nImpressora1=Cozinha\nAgruparItensPedido=" +
                         std::string(grouped ? "1" : "0") + "\n") {
        // The environment has to be set before start(). The trigger file does not exist yet, so
        // the server comes up with a working journal and fails only once a test creates it.
        server.env = {{"LD_PRELOAD", TMS_FAILIO_LIB},
                      {"TMS_FAIL_IO", mode},
                      {"TMS_FAIL_IO_PATH", "/TicketQueue/"},
                      {"TMS_FAIL_IO_WHEN", QString::fromStdString(trigger.string())}};
        process = server.start();
        EXPECT_TRUE(server.answers());
    }
    // Waits up to ten seconds for the server to end, because the members destroyed next include
    // the server's folder, which the process still uses.
    ~FailingServer() {
        process->terminate();
        process->waitForFinished(10000);
    }
    Reply post(int mesa) {
        HttpClient c(server.port);
        return c.request("POST", kApi + "Comanda", order(mesa));
    }
    std::string bill(int mesa) {
        HttpClient c(server.port);
        return c.get(kApi + "ListarPreviaMesa/" + std::to_string(mesa)).body;
    }
    std::string log() {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(server.dir.path() / "ServerLogs"))
            all += readFile(f.path());
        return all;
    }
};
}  // namespace

TEST(JournalFailure, AFullDiskRefusesTheOrderAndStoresNothing) {
    // Each round takes a fresh database and cleared queues, so table 91 starts empty and the job
    // counts start from zero both times.
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "a ticket per line");
        clearJobs(kQueues);
        FailingServer s(freshDatabase("journal_full_tests"), "write", grouped);
        writeFile(s.trigger, "");
        Reply refused = s.post(91);
        EXPECT_NE(refused.body.find("Pedido não gravado: falha ao guardar a impressão da cozinha"),
                  std::string::npos)
            << refused.body;
        EXPECT_EQ(s.bill(91), R"({"result":[[]]})");  // nothing stored: the resend is safe

        std::filesystem::remove(s.trigger);
        EXPECT_EQ(s.post(91).body, R"({"result":[true]})");
        auto jobs = waitJobs(kQueues, 1);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 91");
        // Asking for two jobs gives a duplicate time to show up; the refused order must not print
        // later beside the resent one.
        EXPECT_EQ(waitJobs(kQueues, 2, 2).size(), 1u);
    }
}

// Here the journal's write succeeds and its flush fails, when the order is already committed.
// Refusing it would invite a resend and a double order, so the answer stays true and the log tells
// of the failure. The trigger is never removed, so the ticket has to print while flushes still
// fail.
TEST(JournalFailure, AFailingFlushAfterTheCommitPrintsFromMemoryAtOnce) {
    clearJobs(kQueues);
    FailingServer s(freshDatabase("journal_eio_tests"), "sync", true);
    writeFile(s.trigger, "");
    EXPECT_EQ(s.post(92).body, R"({"result":[true]})");
    auto jobs = waitJobs(kQueues, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Impressão pedido mesa 92");
    EXPECT_NE(s.log().find("Pedido gravado, mas o diário de impressão falhou"), std::string::npos)
        << s.log();
    EXPECT_EQ(waitJobs(kQueues, 2, 2).size(), 1u);
}
