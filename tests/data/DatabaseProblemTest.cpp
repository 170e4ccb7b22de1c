/*
 * Provokes real Firebird failures and checks that databaseProblemText turns each into one line
 * that says what to check and keeps the server's own words. A target is built first, failureOf
 * runs a statement on it and hands back the error text, and expectExplained puts that text through
 * the explanation. The fixture's tests share one database file and need a server on port 3050 of
 * this machine, with the login taken from the environment. The last test works on fixed text
 * alone.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/Errors.h"
#include "data/DatabaseProblem.h"
#include "data/FbDatabase.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

using namespace tms;

namespace {

const char* kUnreachable = "confira [CONEXAO_LOCAL] ip e porta";
const char* kPath = "confira [CONEXAO_LOCAL] caminho";
const char* kLogin = "confira [CONEXAO_LOCAL] usuario e senha";
const char* kGeneral = "Falha no banco de dados";

// A local port nothing listens on (bound, then released).
unsigned short closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

db::ConnectTarget target(std::string path, std::string host = "127.0.0.1", int port = 3050) {
    return {std::move(host), port, std::move(path), std::getenv("TMS_DB_USER"),
            std::getenv("TMS_DB_PASSWORD")};
}

// The text Firebird gave for the statement on that target.
std::string failureOf(const db::ConnectTarget& t,
                      const std::string& sql = "select 1 from rdb$database") {
    // The database asks a callable for its target; the lambda holds its own copy of it.
    db::Database d([t] { return t; });
    try {
        d.query(sql);
    } catch (const DatabaseError& e) {
        return e.what();
    }
    // Reached only when the statement went through. FAIL() cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "no failure on " << t.host << "/" << t.port << ":" << t.path;
    return {};
}

// `setting` is the start of the expected advice and `phrase` a piece of the server's text. The
// phrase is sought after the lines are joined, so it must not span a line break of the original.
void expectExplained(const std::string& firebird, const char* setting, const char* phrase) {
    SCOPED_TRACE(firebird);
    std::string line = databaseProblemText(firebird);
    EXPECT_NE(line.find(setting), std::string::npos) << line;
    // Firebird's own text follows on the same line, its lines joined.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(phrase), std::string::npos) << line;
    EXPECT_LT(line.find(setting), line.find("Firebird: ")) << line;
}

}  // namespace

class DatabaseProblemTest : public ::testing::Test {
  protected:
    // Runs once for the suite, so the tests below must leave the database usable for one another.
    static void SetUpTestSuite() { dbPath = test::freshDatabase("data_problem"); }
    static inline std::string dbPath;
};

// Each failure provoked on the real server, with the setting the sentence names and a
// piece of Firebird's text that must survive.
TEST_F(DatabaseProblemTest, RealFailuresNameTheSettingToCheck) {
    std::string dir = TMS_TEST_DB_DIR;
    std::string notDb = dir + "/not-a-database.fdb";
    test::writeFile(notDb, std::string(64 * 1024, 'x'));
    // Opened to every account, so that a server running as another user fails on the content and
    // not on access.
    std::filesystem::permissions(notDb, std::filesystem::perms::all);
    db::ConnectTarget wrongPassword = target(dbPath);
    wrongPassword.password = "not-the-password";
    // Copied after the password was changed, so this target has both a wrong user and a wrong
    // password. The same phrase is expected for both login cases: the reply does not tell which
    // half was wrong.
    db::ConnectTarget noUser = wrongPassword;
    noUser.user = "NOBODY_HERE";

    struct Case {
        const char* what;
        db::ConnectTarget target;
        const char* setting;
        const char* firebirdPhrase;
    } cases[] = {
        {"nothing listens on the port", target(dbPath, "127.0.0.1", closedPort()), kUnreachable,
         "Failed to establish a connection."},
        {"no such host", target(dbPath, "no-such-host.invalid"), kUnreachable,
         "Failed to locate host machine."},
        {"no such file", target(dir + "/no-such-file.fdb"), kPath, "No such file or directory"},
        {"a file that is not a database", target(notDb), kPath, "not a valid database"},
        {"a folder", target(dir), kPath, "Is a directory"},
        {"wrong password", wrongPassword, kLogin, "user name and password are not defined"},
        {"unknown user", noUser, kLogin, "user name and password are not defined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectExplained(failureOf(c.target), c.setting, c.firebirdPhrase);
    }
    // Here the connection succeeds and only the statement fails, so the general sentence is
    // expected and no setting is blamed.
    expectExplained(failureOf(target(dbPath), "select * from no_such_table"), kGeneral,
                    "Table unknown");
}

// A server that goes away under an open connection, then is still away when the
// connection is tried again.
TEST_F(DatabaseProblemTest, LostServerNamesTheAddress) {
    test::TcpRelay relay(3050);
    db::ConnectTarget t = target(dbPath, "127.0.0.1", relay.port());
    db::Database d([t] { return t; });
    // Opens the connection through the relay; without it there would be none to lose when the
    // relay stops.
    d.query("select 1 from rdb$database");
    relay.stop();
    std::string text;
    try {
        d.query("select 1 from rdb$database");
        ADD_FAILURE() << "the query went through a stopped relay";
    } catch (const DatabaseError& e) {
        text = e.what();
    }
    expectExplained(text, kUnreachable, "Unable to complete network request");
    // The target still holds the port read at the beginning, so the relay has to come back on that
    // same port for the same Database object to recover.
    relay.start();
    EXPECT_NO_THROW(d.query("select 1 from rdb$database"));
}

TEST(DatabaseProblemText, OneLineOnceWhateverItIsGiven) {
    std::string firebird =
        "I/O error during \"open\" operation for file \"/x.fdb\"\n-Error while trying to open "
        "file\r\n-No such file or directory";
    std::string line = databaseProblemText(firebird);
    // Both "\n" and "\r\n" between lines become a single space.
    EXPECT_EQ(line.substr(line.find("Firebird: ")),
              "Firebird: I/O error during \"open\" operation for file \"/x.fdb\" -Error while "
              "trying to open file -No such file or directory");
    // An explained text passed on is not explained twice.
    EXPECT_EQ(databaseProblemText(line), line);
    // With no server text there is nothing to quote, so the label is left out too.
    EXPECT_EQ(databaseProblemText("").find("Firebird:"), std::string::npos);
}
