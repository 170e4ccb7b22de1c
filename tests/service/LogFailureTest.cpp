// A server log that cannot be written never changes an answer: the lines go to
// standard error and the calls answer as they would with a working log.
#include "service/ServiceFixture.h"

using namespace tms;
using namespace tms::test;

class LogFailureTest : public ServiceFixture {
  protected:
    void SetUp() override {
        start("log_failure_tests");
        dtm->FDConnection1().execute("delete from lanca_mesa");
        // A file where the log folder should be: no day file can be made.
        std::filesystem::remove_all(dtm->log().folder());
        writeFile(dtm->log().folder(), "not a folder");
    }
};

TEST_F(LogFailureTest, CallsAnswerAsUsual) {
    for (const char* op :
         {"ListarMesasAbertas", "ListarComandas/", "ListarComandas/jo", "ListarPreviaMesa/5"}) {
        Reply r = client->get(kApi + op);
        EXPECT_EQ(r.status, 200u) << op << ": " << r.reason;
        EXPECT_EQ(r.body, R"({"result":[[]]})") << op;
    }
    // A failing call keeps its own message, not the log's.
    config->file().writeString("CONEXAO_LOCAL", "caminho", "/nao/existe.fdb");
    dtm->FDConnection1().close();
    Reply failed = client->get(kApi + "GetComanda/5");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_NE(failed.reason.find("/nao/existe.fdb"), std::string::npos) << failed.reason;
    EXPECT_EQ(failed.reason.find("ServerLogs"), std::string::npos) << failed.reason;
}
