// The database the settings name, as the calls see it: a change of [CONEXAO_LOCAL]
// while the server runs reaches the next call, and a call that fails on the
// database leaves one line in the log naming the operation.
#include <regex>

#include "service/ServiceFixture.h"

using namespace tms;
using namespace tms::test;

namespace {
// Entries of the log text: lines that begin with the time (a message may span lines).
size_t entries(const std::string& log) {
    static const std::regex kEntry("(^|\n)\\d\\d:\\d\\d:\\d\\d - ");
    return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), kEntry),
                                             std::sregex_iterator()));
}
}  // namespace

class DatabaseSettingsTest : public ServiceFixture {
  protected:
    void SetUp() override {
        start("db_settings_a");
        other = database("db_settings_b");
        // Table 5 is open in the first database only.
        dtm->FDConnection1().execute("delete from lanca_mesa");
        dtm->FDConnection1().execute(
            "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes) "
            "values (5, 1, 10, 1, 10)");
    }
    void setCaminho(const std::string& path) {
        config->file().writeString("CONEXAO_LOCAL", "caminho", path);
    }
    std::string other;
};

TEST_F(DatabaseSettingsTest, AChangeOfTheDatabaseIsSeenByTheNextCall) {
    {
        // The second database has no open table (emptied through its own connection).
        writeSettings(dir.path() / "B.INI", other);
        TConfigFile b(dir.path() / "B.INI");
        TdtmConexao dtmB(b, dir.path() / "logsB");
        dtmB.FDConnection1().execute("delete from lanca_mesa");
    }
    struct Step {
        std::string caminho;
        unsigned status;
        std::string body;  // the answer, or a part of the failure's message
    } steps[] = {{dbPath, 200, R"({"result":[[{"mesa":5}]]})"},
                 {other, 200, R"({"result":[[]]})"},
                 {"/nao/existe.fdb", 500, "/nao/existe.fdb"},
                 {dbPath, 200, R"({"result":[[{"mesa":5}]]})"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.caminho);
        setCaminho(s.caminho);
        // Several calls, so that every pooled connection is used after the change.
        for (int i = 0; i < 3; ++i) {
            Reply r = client->get(kApi + "ListarMesasAbertas");
            EXPECT_EQ(r.status, s.status) << r.reason;
            if (s.status == 200)
                EXPECT_EQ(r.body, s.body);
            else
                EXPECT_NE(r.body.find(s.body), std::string::npos) << r.body;
        }
    }
}

TEST_F(DatabaseSettingsTest, ACallFailingOnTheDatabaseIsLoggedOnceWithItsOperation) {
    setCaminho("/nao/existe.fdb");
    struct Case {
        const char* call;
        size_t lines;        // entries the call adds to the log
        const char* prefix;  // of the first of them, after the time
    } cases[] = {
        // The first call to find the database gone also says so, once.
        {"ListarGrupos", 2,
         "Banco de dados perdido: O arquivo do banco de dados não foi encontrado"},
        {"ListarMesasAbertas", 1, "TTovakMobileServer.ListarMesasAbertas: "},
        {"GetProdutos/0", 1, "TTovakMobileServer.GetProdutos: "},
        {"GetUsuarios/0", 1, "TTovakMobileServer.GetUsuarios: "},
        {"GetComanda/5", 1, "TTovakMobileServer.GetComanda: "},  // its own line, not two
        {"GetGarcom/1", 1, "TGarcom.GetGarcom: "},
        {"IsGarcomValido/1/x", 2, "TGarcom.GetGarcom: "},  // and its own
        {"ListarProdutosGrupo/0", 0, ""},                  // fails, but not on the database
        {"GetComandaFinal", 0, ""},                        // needs no database
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string before = logText();
        Reply r = client->get(kApi + c.call);
        std::string after = logText();
        ASSERT_EQ(after.rfind(before, 0), 0u);
        std::string added = after.substr(before.size());
        EXPECT_EQ(entries(added), c.lines) << added;
        if (c.lines == 0) continue;
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(added.substr(std::min(added.size(), size_t{11}), std::strlen(c.prefix)), c.prefix)
            << added;
        EXPECT_NE(added.find("/nao/existe.fdb"), std::string::npos) << added;
        if (std::strcmp(c.call, "ListarGrupos") == 0) {  // after the lost database's line
            EXPECT_NE(added.find(" - TTovakMobileServer.ListarGrupos: "), std::string::npos)
                << added;
        }
    }
}
