#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Errors.h"
#include "base/Regional.h"
#include "data/datamodule_conexao.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

using namespace tms;
using tms::db::positional;
using tms::db::Value;
using tms::test::TempDir;

class DatabaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dbPath = test::freshDatabase("data_tests"); }
    void SetUp() override {
        test::writeSettings(dir.path() / "T.INI", dbPath);
        cfg = std::make_unique<TConfigFile>(dir.path() / "T.INI");
        dm = std::make_unique<TdtmConexao>(*cfg, dir.path() / "ServerLogs");
        dm->FDConnection1().execute("delete from lanca_mesa");
        dm->FDConnection1().execute("delete from tab_balanco");
    }
    db::Database& db() { return dm->FDConnection1(); }

    static inline std::string dbPath;
    TempDir dir;
    std::unique_ptr<TConfigFile> cfg;
    std::unique_ptr<TdtmConexao> dm;
};

TEST_F(DatabaseTest, NamedRepeatedPositionalAndNullParameters) {
    const char* sql =
        "select CODI_USU, usua_usu from usuario where (codi_usu=:pcodiusu) or "
        "(:pcodiusu is null) order by 1";
    EXPECT_EQ(db().query(sql, {{"PCODIUSU", Value::null()}}).size(), 6u);
    auto one = db().query(sql, {{"pcodiusu", 1}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.at(0, "USUA_USU").asString(), "JOÃO");  // Latin-1 on the wire, UTF-8 here
    auto pos = db().query("select desc_pro from produtos where codi_pro=?", positional({20}));
    EXPECT_EQ(pos.at(0, "desc_pro").asString(), "FILÉ À PARMEGIANA");
    // A quote inside a literal and a colon inside a string are not parameters.
    auto lit =
        db().query("select 'a:b''c' as t, cast(:x as integer) as n from rdb$database", {{"x", 5}});
    EXPECT_EQ(lit.at(0, "T").asString(), "a:b'c");
    EXPECT_EQ(lit.at(0, "N").asInt(), 5);
    EXPECT_THROW(db().query(sql, {{"other", 1}}), DatabaseError);
}

TEST_F(DatabaseTest, ValuesOfEveryKindRoundTrip) {
    DateTime opened = DateTime::fromParts(2024, 7, 15, 20, 30, 15, 250);
    std::string note(40000, 'x');
    note += " observação";
    db().execute(
        "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes, "
        "aber_mes, data_mes, comp_mes, impr_mes, func_mes) values (:m, 1, :p, :q, :u, :r, :a, :a, "
        ":c, :i, :f)",
        {{"m", 12},
         {"p", 20},
         {"q", 1.5},
         {"u", 2.675},
         {"r", "Zé"},
         {"a", opened},
         {"c", note},
         {"i", "2"},
         {"f", Value::null()}});
    auto rs = db().query("select l.*, quan_mes * unit_mes as valor_total from lanca_mesa l");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs.at(0, "QUAN_MES").asDecimal().value, 150000);
    EXPECT_EQ(rs.at(0, "QUAN_MES").asDecimal().scale, 5);
    EXPECT_DOUBLE_EQ(rs.at(0, "UNIT_MES").asDouble(), 2.675);
    EXPECT_EQ(rs.at(0, "RESP_MES").asString(), "Zé");
    EXPECT_EQ(rs.at(0, "ABER_MES").asDateTime(), opened);
    EXPECT_EQ(rs.at(0, "DATA_MES").asDateTime(), DateTime::fromParts(2024, 7, 15));
    EXPECT_EQ(rs.at(0, "COMP_MES").asString(), note);
    EXPECT_EQ(rs.at(0, "IMPR_MES").asString(), "2");
    EXPECT_TRUE(rs.at(0, "FUNC_MES").isNull());
    EXPECT_EQ(rs.at(0, "FUNC_MES").asInt(), 0);
    EXPECT_THROW(rs.at(0, "FUNC_MES").asIntStrict("FUNC_MES"), ConversionError);
    setRegionalSettings({',', "."});
    EXPECT_EQ(moneyText(rs.at(0, "VALOR_TOTAL").asDecimal()), "4,01");  // 4.0125
}

TEST_F(DatabaseTest, TextOutsideLatin1AndTooLongAreClearErrors) {
    try {
        db().query("select count(*) from produtos where desc_pro like ?", positional({"€%"}));
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("ISO8859_1"), std::string::npos);
    }
    // One text longer than its column of 30 after one that fits, on the same
    // statement: the second still fails, and nothing of it is stored.
    const char* insert =
        "insert into lanca_mesa (codi_mes, sequ_mes, prod_mes, quan_mes, unit_mes, resp_mes) "
        "values (1, ?, 10, 1, 1, ?)";
    db().execute(insert, positional({1, std::string(30, 'A')}));
    try {
        db().execute(insert, positional({2, std::string(31, 'B')}));
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
    }
    auto rs = db().query("select sequ_mes, resp_mes from lanca_mesa where codi_mes = 1");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs.at(0, "RESP_MES").asString(), std::string(30, 'A'));
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
    const char* ins = "insert into tab_balanco values (?, ?, 10, 1, 1)";
    {
        auto tx = db().begin();
        tx.execute(ins, positional({1, 1}));
    }
    EXPECT_EQ(db().query("select count(*) from tab_balanco").rows[0][0].asInt(), 0);
    {
        auto tx = db().begin();
        tx.execute(ins, positional({1, 1}));
        tx.commit();
    }
    EXPECT_EQ(db().query("select count(*) from tab_balanco").rows[0][0].asInt(), 1);
    // A key violation carries the server's text and code.
    try {
        db().execute(ins, positional({1, 1}));
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("PK_TAB_BALANCO"), std::string::npos);
        EXPECT_EQ(e.code(), 335544665L);
    }
}

TEST_F(DatabaseTest, OtherThreadsRunBesideATransactionNeverInsideIt) {
    const char* ins = "insert into tab_balanco values (?, ?, 10, 1, 1)";
    {
        auto tx = db().begin();
        tx.execute(ins, positional({1, 1}));
        // Another caller gets a connection of its own and commits while ours is open.
        std::thread([&] { db().execute(ins, positional({2, 1})); }).join();
        tx.rollback();
    }
    auto rs = db().query("select codi_tba from tab_balanco");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs.rows[0][0].asInt(), 2);  // the other thread's row was not rolled back with ours
}

TEST_F(DatabaseTest, AReadSeesWhatWasCommittedBeforeItEvenOnAConnectionThatReadBefore) {
    // A connection keeps its transaction for reads open between statements: it must
    // show each read what was committed before it, not what was there when it began.
    const char* count = "select count(*) from tab_balanco";
    auto readElsewhere = [&] {
        int n = -1;  // on a thread of its own: this one may hold a transaction
        std::thread([&] { n = static_cast<int>(db().query(count).rows[0][0].asInt()); }).join();
        return n;
    };
    auto writer = db().begin();
    EXPECT_EQ(readElsewhere(), 0);  // another connection: its reading transaction begins
    writer.execute("insert into tab_balanco values (1, 1, 10, 1, 1)");
    EXPECT_EQ(readElsewhere(), 0);  // not committed yet
    writer.commit();
    auto holdsTheWriters = db().begin();  // the reader's connection is the one left
    EXPECT_EQ(readElsewhere(), 1);
}

TEST_F(DatabaseTest, TheTransactionKeptOpenForReadsHoldsNoGarbageCollectionBack) {
    // It stays open for the server's life: Firebird must leave it out of what old record
    // versions are kept for.
    const int reading =
        db().query("select current_transaction from rdb$database").rows[0][0].asInt();
    for (int i = 1; i <= 3; ++i)
        db().execute("insert into tab_balanco values (?, 1, 10, 1, 1)", positional({i}));
    auto tx = db().begin();  // the monitoring tables as of now
    auto rs = tx.query("select mon$oldest_active, mon$oldest_snapshot from mon$database");
    EXPECT_GT(rs.rows[0][0].asInt(), reading);
    EXPECT_GT(rs.rows[0][1].asInt(), reading);
}

TEST_F(DatabaseTest, ASelectThatWritesStillWrites) {
    // A selectable procedure that writes cannot run where reads run: it is run again,
    // at once, in a transaction that may write, and so from then on.
    db().execute(
        "create or alter procedure tms_take_count returns (n integer) as begin "
        "insert into tab_balanco values ((select count(*) from tab_balanco) + 1, 1, 10, 1, 1); "
        "n = 1; suspend; end");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(db().query("select n from tms_take_count").rows.at(0).at(0).asInt(), 1);
    EXPECT_EQ(db().query("select count(*) from tab_balanco").rows[0][0].asInt(), 2);
}

TEST_F(DatabaseTest, AtMostConexoesConnectionsAndCloseWaitsForTheLentOnes) {
    // The default, 4: a slow reader holding one leaves the others to the calls.
    std::vector<db::Transaction> held;
    held.push_back(db().begin());
    held[0].query("select count(*) from usuario");
    EXPECT_EQ(db().query("select 1 from rdb$database").rows[0][0].asInt(), 1);
    for (int i = 0; i < 3; ++i) held.push_back(db().begin());
    std::atomic<bool> fifthDone{false};
    std::thread fifth([&] {
        db().query("select 1 from rdb$database");
        fifthDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fifthDone);  // all four are lent out
    EXPECT_TRUE(db().connected());
    // close() closes what is idle; a lent transaction still commits on its connection.
    held[0].execute("insert into tab_balanco values (7, 1, 10, 1, 1)");
    db().close();
    held[0].commit();
    fifth.join();
    EXPECT_TRUE(fifthDone);
    held.clear();
    EXPECT_EQ(db().query("select count(*) from tab_balanco").rows[0][0].asInt(), 1);
}

TEST_F(DatabaseTest, AWaitForAConnectionIsBoundedAndSaysWhy) {
    test::writeSettings(dir.path() / "T.INI", dbPath, "Conexoes=1\n");
    auto held = db().begin();
    auto start = std::chrono::steady_clock::now();
    std::string error;
    std::thread([&] {
        try {
            db().query("select 1 from rdb$database");
        } catch (const DatabaseError& e) {
            error = e.what();
        }
    }).join();
    EXPECT_NE(error.find("Todas as 1 conexões com o banco de dados estão em uso"),
              std::string::npos)
        << error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, db::Database::kWaitForConnection);
    held.rollback();
    EXPECT_EQ(db().query("select 1 from rdb$database").rows[0][0].asInt(), 1);  // free again
}

TEST_F(DatabaseTest, FailedConnectsReportAndTheNextStatementTriesAgain) {
    struct Case {
        std::string settings;
        std::string expected;
    };
    // The test user's login after each case's keys (the first of a key counts: senha=errada).
    const std::string login = test::databaseLogin();
    const Case cases[] = {
        {"[CONEXAO_LOCAL]\nip=127.0.0.1\ncaminho=/nao/existe.fdb\n" + login, "/nao/existe.fdb"},
        {"[CONEXAO_LOCAL]\nip=127.0.0.1\ncaminho=" + dbPath + "\nsenha=errada\n" + login,
         "password"},
        {"[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=3999\ncaminho=" + dbPath + "\n" + login,
         "network request"},
        {"[CONEXAO_LOCAL]\nip=127.0.0.1\n" + login, ""},
    };
    dm->FDConnection1().close();
    for (const auto& c : cases) {
        test::writeFile(dir.path() / "T.INI", c.settings);
        try {
            db().query("select 1 from rdb$database");
            FAIL() << c.settings;
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        EXPECT_FALSE(db().connected());
    }
    test::writeSettings(dir.path() / "T.INI", dbPath);
    EXPECT_EQ(db().query("select 1 from rdb$database").rows[0][0].asInt(), 1);
}

TEST_F(DatabaseTest, RecoversAfterFirebirdRestart) {
    // Every connection of the pool open, each with its transaction for reads, then the
    // server restarted: each call, read or transaction, still succeeds, every
    // connection opening anew by itself.
    {
        std::vector<db::Transaction> all;
        for (int i = 0; i < 4; ++i) {
            std::thread([&] { db().query("select count(*) from usuario"); }).join();
            all.push_back(db().begin());  // the connection that has just read
        }
    }
    test::run("service firebird3.0 stop >/dev/null 2>&1; " + std::string(TMS_SOURCE_DIR) +
              "/scripts/firebird-start.sh");
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)  // twice the pool: half of them wait their turn
        threads.emplace_back([&, i] {
            try {
                const char* sql = "select count(*) from usuario";
                if (i % 2 == 1) {
                    if (db().query(sql).rows[0][0].asInt() == 6) ++answered;
                    return;
                }
                auto tx = db().begin();
                if (tx.query(sql).rows[0][0].asInt() == 6) ++answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all 4 at once
                tx.commit();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, 8);
    EXPECT_TRUE(db().connected());
}

TEST_F(DatabaseTest, CountNumbersAreDrawnOnceAndEntriesNeverRepeat) {
    db().execute("insert into tab_balanco values (4, 9, 10, 1, 1)");
    std::vector<std::thread> threads;
    std::vector<int32_t> counts(8), entries(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            counts[i] = dm->CODI_TBA();
            entries[i] = dm->GetNextSEQU_TBA();
        });
    for (auto& t : threads) t.join();
    for (int c : counts) EXPECT_EQ(c, 5);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
    EXPECT_EQ(entries.front(), 1);
    cfg->ServidorMobile().SetEmpresa(0);
    EXPECT_EQ(dm->EMPR_TBA(), 1);
}

namespace {
// Waits (bounded) until the text read holds `part`; answers the last text read.
std::string waitFor(const std::function<std::string()>& read, const std::string& part) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = read();
        if (text.find(part) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
}  // namespace

// The database going away and coming back, twice, each logged once where a connection
// is tried: lost with the sentence that names the setting to check, back with where.
TEST_F(DatabaseTest, DatabaseLostAndBackAreLoggedOnEachOutage) {
    test::TcpRelay relay(3050);
    test::writeSettings(dir.path() / "R.INI", dbPath, "", relay.port());
    TConfigFile config(dir.path() / "R.INI");
    TdtmConexao module(config, dir.path() / "RelayLogs");
    auto log = [&] { return test::readFile(module.log().currentFile()); };
    module.FDConnection1().query("select 1 from rdb$database");
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        relay.stop();
        for (int i = 0; i < 2; ++i)  // noticed once, however many calls fail
            EXPECT_THROW(module.FDConnection1().query("select 1 from rdb$database"), DatabaseError);
        relay.start();
        module.FDConnection1().query("select 1 from rdb$database");
        std::string text = log();
        EXPECT_EQ(count(text,
                        " - Banco de dados perdido: Não foi possível falar com o servidor "
                        "do banco de dados: confira [CONEXAO_LOCAL] ip e porta"),
                  static_cast<size_t>(outage))
            << text;
        EXPECT_EQ(count(text, " - Banco de dados de volta: 127.0.0.1/" +
                                  std::to_string(relay.port()) + ":" + dbPath + "\r\n"),
                  static_cast<size_t>(outage))
            << text;
        EXPECT_NE(text.find("Firebird: Unable to complete network request"), std::string::npos);
    }
}

// Settings whose text is no valid value are logged at start, and those that become so
// when the file changes, each once; a missing settings file is said.
TEST_F(DatabaseTest, SettingsProblemsAreLoggedAtStartAndAfterEachChange) {
    auto ini = dir.path() / "S.INI";
    test::writeSettings(ini, dbPath, "[SERVIDOR_MOBILE]\nPorta=18O80\n");
    TConfigFile config(ini);
    TdtmConexao module(config, dir.path() / "SettingsLogs");
    auto log = [&] { return test::readFile(module.log().currentFile()); };
    const std::string porta =
        "Configuração [SERVIDOR_MOBILE] Porta=\"18O80\" não é uma porta de 1 a 65535; usado: "
        "8080.\r\n";
    EXPECT_EQ(count(log(), porta), 1u) << log();
    config.file().writeString("RESTAURANTE", "ValidadeTicket", "meia hora");
    const std::string validade =
        "Configuração [RESTAURANTE] ValidadeTicket=\"meia hora\" não é um número inteiro maior "
        "que zero; usado: 30.\r\n";
    std::string text = waitFor(log, validade);
    EXPECT_EQ(count(text, validade), 1u) << text;
    EXPECT_EQ(count(text, porta), 1u) << text;  // unchanged: not said again
    config.file().writeString("RESTAURANTE", "Impressora1", "Cozinha");
    std::this_thread::sleep_for(TdtmConexao::kLookEvery * 2);
    EXPECT_EQ(count(log(), "Configuração ["), 2u) << log();

    TConfigFile none(dir.path() / "NADA.INI");
    TdtmConexao without(none, dir.path() / "NoSettingsLogs");
    EXPECT_NE(
        test::readFile(without.log().currentFile())
            .find("Arquivo de configurações não encontrado: " + (dir.path() / "NADA.INI").string()),
        std::string::npos);
}
