// The REST protocol of the app through its dispatcher (no socket, no database):
// envelopes, statuses, reason texts, credentials, sessions and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/Text.h"
#include "service/NoDatabase.h"
#include "support/HttpClient.h"

using namespace tms;
using namespace tms::test;

// Fixture that hands requests straight to the dispatcher, so targets and headers arrive exactly as
// written, including bytes an HTTP client would refuse to send.
class ProtocolTest : public ::testing::Test {
  protected:
    // Sends the valid login unless `auth` is false, in which case the authorization field stays
    // empty. Tests that need other credentials build their own HttpRequest.
    HttpResponse call(const std::string& method, const std::string& target,
                      const std::string& body = "", bool auth = true,
                      const std::string& pragma = "") {
        HttpRequest req;
        req.method = method;
        req.target = target;
        req.body = body;
        if (auth) req.authorization = basicAuth("TovakMobile", "Rw7pLx2NcZq4VbTs9K");
        req.pragma = pragma;
        return dispatcher.handle(req);
    }
    HttpResponse get(const std::string& target) { return call("GET", target); }
    // Compares names by exact case and gives an empty text for a missing header. Content type and
    // reason are fields of the response and are not found here.
    std::string header(const HttpResponse& r, const std::string& name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return "";
    }
    static std::string errorBody(const std::string& message) {
        return nlohmann::json({{"error", message}}).dump();
    }

    // The dispatcher is built on the modules and the session store and asks for the credentials
    // through the lambda, so it is declared last: built after them and destroyed before them.
    NoDatabase world;
    SessionStore sessions;
    RestDispatcher dispatcher{*world.modules, sessions, [this] { return world.credentials(); }};
};

TEST_F(ProtocolTest, ResultEnvelopeAndSessionHeader) {
    HttpResponse r = get(kApi + "GetMaximoComandas");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"result":[50]})");
    EXPECT_EQ(r.contentType, "application/json");
    // The session id is three numbers joined by dots. The lifetime is in milliseconds: 1200000 are
    // the 20 minutes that the session test below steps over.
    EXPECT_TRUE(std::regex_match(header(r, "Pragma"),
                                 std::regex(R"(dssession=\d+\.\d+\.\d+,dssessionexpires=1200000)")))
        << header(r, "Pragma");
}

TEST_F(ProtocolTest, ClientSettingsFollowTheFileWhileRunning) {
    struct Case {
        const char* op;
        const char* answer;
    } defaults[] = {{"GetMaximoComandas", "50"},
                    {"GetComandaInicial", "1"},
                    {"GetComandaFinal", "100"},
                    {"GetUsarPaginaMesas", "false"},
                    {"GetPesquisaDescricao", "false"}};
    for (auto& c : defaults)
        EXPECT_EQ(get(kApi + c.op).body, std::string(R"({"result":[)") + c.answer + "]}");
    // The first tab number is larger than the last one here, and both must come back as written,
    // without being swapped or corrected. For the switches, 7 counts as true just as 1 does.
    world.writeSettings(
        "[RESTAURANTE]\nQuantidadeMesas=120\nComandaInicial=500\nComandaFinal=100\n"
        "UsarMesas=1\nPesquisaDescricao=7\n");
    Case changed[] = {{"GetMaximoComandas", "120"},
                      {"GetComandaInicial", "500"},
                      {"GetComandaFinal", "100"},
                      {"GetUsarPaginaMesas", "true"},
                      {"GetPesquisaDescricao", "true"}};
    for (auto& c : changed)
        EXPECT_EQ(get(kApi + c.op).body, std::string(R"({"result":[)") + c.answer + "]}");
}

TEST_F(ProtocolTest, Credentials) {
    HttpResponse none = call("GET", kApi + "GetMaximoComandas", "", false);
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(header(none, "WWW-Authenticate"), R"(Basic realm="REST", charset="UTF-8")");
    // A wrong name or password gives 403, while an empty user name is treated like no login at all
    // and gives 401. The name is compared by exact case.
    struct Case {
        std::string user, password;
        unsigned status;
    } cases[] = {{"TovakMobile", "wrong", 403},
                 {"tovakmobile", "Rw7pLx2NcZq4VbTs9K", 403},
                 {"", "Rw7pLx2NcZq4VbTs9K", 401},
                 {"TovakMobile", "Rw7pLx2NcZq4VbTs9K", 200}};
    for (const auto& c : cases) {
        HttpRequest req{
            "GET", kApi + "GetMaximoComandas", "", basicAuth(c.user, c.password), "", "", ""};
        EXPECT_EQ(dispatcher.handle(req).status, c.status) << c.user << ":" << c.password;
    }
    // The credentials are settings.
    world.writeSettings("[SERVIDOR_MOBILE]\nUsuario=garcom\nSenha=s3gredo\n");
    // get() still sends the former login, which must stop working as soon as the file names
    // another one, without a restart.
    EXPECT_EQ(get(kApi + "GetMaximoComandas").status, 403u);
    HttpRequest req{"GET", kApi + "GetMaximoComandas", "", basicAuth("garcom", "s3gredo"), "", "",
                    ""};
    EXPECT_EQ(dispatcher.handle(req).status, 200u);
}

TEST_F(ProtocolTest, SessionsReplaceCredentialsUntilTheyLapse) {
    std::string pragma = header(get(kApi + "GetMaximoComandas"), "Pragma");
    // "dssession=" has 10 characters, and the id ends at the comma. From
    // "dssession=1.2.3,dssessionexpires=..." the comma at 15 leaves 5 characters, "1.2.3".
    std::string id = pragma.substr(10, pragma.find(',') - 10);
    auto noAuth = [&](const std::string& target, const std::string& pragmaHeader = "") {
        return call("GET", target, "", false, pragmaHeader);
    };
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal", "dssession=" + id).status, 200u);
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?SESSIONID=" + id).status, 200u);
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).body, R"({"result":[100]})");
    // An id that was never opened gets the same answer as a lapsed one, and 403 rather than the
    // 401 of a request with no login.
    HttpResponse bad = noAuth(kApi + "GetComandaFinal?sid=1.2.3");
    EXPECT_EQ(bad.status, 403u);
    EXPECT_EQ(bad.reason, "Session has expired");
    EXPECT_EQ(
        bad.body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    // Moves the store's own clock, so nothing really waits. The use at 19 minutes starts the 20
    // minutes afresh; one millisecond more than that without a further use ends the session.
    sessions.advance(std::chrono::minutes(19));
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).status, 200u);  // used: lives on
    sessions.advance(std::chrono::minutes(20) + std::chrono::milliseconds(1));
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).status, 403u);
}

// Logins with credentials on every call (some apps never send the session back)
// must not push out the sessions that other waiters are using.
TEST_F(ProtocolTest, LoginFloodLeavesSessionsInUseAlive) {
    std::string pragma = header(get(kApi + "GetMaximoComandas"), "Pragma");
    std::string id = pragma.substr(10, pragma.find(',') - 10);
    // This first use matters: it moves the session out of the group of those just opened, which is
    // the group a flood of logins pushes out.
    ASSERT_EQ(call("GET", kApi + "GetComandaFinal?sid=" + id, "", false).status, 200u);
    // Each of these calls logs in and opens another session. ASSERT stops at the first failure
    // instead of reporting thousands.
    for (int i = 0; i < 10400; ++i) ASSERT_EQ(get(kApi + "GetComandaFinal").status, 200u);
    EXPECT_EQ(call("GET", kApi + "GetComandaFinal?sid=" + id, "", false).status, 200u);
    EXPECT_LE(sessions.size(), 20000u);
}

TEST_F(ProtocolTest, PathAndVerbFailures) {
    HttpResponse r = get("/other/rest/TTovakMobileServer/GetMaximoComandas");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(
        r.reason,
        "Expected datasnap context in request /other/rest/TTovakMobileServer/GetMaximoComandas");
    EXPECT_TRUE(r.close);

    // The error concerns the protocol and not the context, so "DataSnap" is recognised in other
    // letters too. These path errors are plain text, not the JSON envelope, and close the
    // connection.
    r = get("/DataSnap/xml/TTovakMobileServer/GetMaximoComandas");
    EXPECT_EQ(r.status, 501u);
    EXPECT_EQ(r.body,
              "Specified protocol in request /DataSnap/xml/TTovakMobileServer/GetMaximoComandas is "
              "not supported. Current supported protocols are: rest, json, tunnel");
    EXPECT_TRUE(r.close);

    r = call("PATCH", kApi + "GetMaximoComandas");
    EXPECT_EQ(r.status, 501u);
    EXPECT_EQ(r.body,
              "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT "
              "and DELETE");
    // A verb that is not supported leaves the connection open, unlike the two path errors before
    // it.
    EXPECT_FALSE(r.close);

    r = get(kApi + "GetMaximoComandas?foo=bar");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.reason,
              "Query parameter foo (bar) is not accepted as a valid converter. The "
              "converter type might not be registered yet hence the request is rejected");

    // A POST puts "update" before the method's name, so "UpdateComanda" is looked up as
    // "updateUpdateComanda"; a GET uses the name as it stands. A name in quotes must match by
    // exact case, which is why the quoted lower-case one is not found although the unquoted one
    // is.
    struct Case {
        std::string method, target, error;
    } cases[] = {
        {"POST", kApi + "UpdateComanda",
         "TTovakMobileServer.updateUpdateComanda method not found in the server method list"},
        {"GET", kApi + "Nada",
         "TTovakMobileServer.Nada method not found in the server method list"},
        {"GET", "/datasnap/rest/Outra/GetMaximoComandas",
         "Outra.GetMaximoComandas method not found in the server method list"},
        {"GET", "/datasnap/rest/TTovakMobileServer",
         "Invalid request format. /className/methodName and eventual parameters expected."},
        {"GET", kApi + "GetMaximoComandas/12",
         "Server method GetMaximoComandas consumed only 0 input parameters out of 1. Either call "
         "with more parameters or change method definition."},
        {"GET", kApi + "%22getmaximocomandas%22",
         "TTovakMobileServer.getmaximocomandas method not found in the server method list"},
        {"GET", kApi + "Get%ZZ",
         "Codificação percentual (%) ou UTF-8 inválida no caminho da requisição"},
        {"GET", kApi + "Get%C3",
         "Codificação percentual (%) ou UTF-8 inválida no caminho da requisição"},
        {"GET", kApi + "GetMaximoComandas?a=%ZZ",
         "Codificação percentual (%) inválida nos parâmetros da requisição"},
    };
    for (const auto& c : cases) {
        r = call(c.method, c.target);
        EXPECT_EQ(r.status, 500u) << c.target;
        EXPECT_EQ(r.body, errorBody(c.error)) << c.target;
        EXPECT_EQ(r.reason, "") << c.target;  // the status's standard text
    }
    // Names without regard to case, a trailing slash, and the quoted exact name.
    for (const char* t : {"getmaximocomandas", "GetMaximoComandas/", "%22GetMaximoComandas%22"})
        EXPECT_EQ(get(kApi + t).body, R"({"result":[50]})") << t;
    // The quoted name reaches the method through PUT as well, and success is then reported as 201
    // instead of 200.
    EXPECT_EQ(call("PUT", kApi + "%22GetMaximoComandas%22").status, 201u);
}

// Every walk over a parsed document recurses once per level: nesting is refused
// before any walk, with a clear envelope, wherever JSON from a client is read.
TEST_F(ProtocolTest, DeeplyNestedJsonIsRefused) {
    // nested(2, "[", "]") gives "[[1]]", so the first argument is the number of levels.
    auto nested = [](size_t depth, const char* open, const char* close) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    const std::string bodyRefused =
        errorBody("Message content is not accepted: JSON nested deeper than 64 levels.");
    // The bound is 64 levels, and 65 is the smallest depth refused. The unclosed case shows that
    // depth is judged first: otherwise the missing brackets would give a syntax error. In a path
    // segment the same limit has a shorter message.
    struct Case {
        std::string name, target, body, error;
    } refused[] = {
        {"arrays in the body", kApi + "Comanda", nested(100000, "[", "]"), bodyRefused},
        {"objects in the body", kApi + "Comanda", nested(100000, "{\"a\":", "}"), bodyRefused},
        {"just past the bound", kApi + "Comanda", nested(65, "[", "]"), bodyRefused},
        {"inside _parameters", kApi + "Comanda",
         "{\"_parameters\":[" + nested(100000, "[", "]") + "]}", bodyRefused},
        {"unclosed", kApi + "Comanda", std::string(200000, '['), bodyRefused},
        {"in a path segment", kApi + "Comanda/" + nested(5000, "[", "]"), "",
         errorBody("JSON nested deeper than 64 levels")},
    };
    for (const auto& c : refused) {
        HttpResponse r = call("POST", c.target, c.body);
        EXPECT_EQ(r.status, 500u) << c.name;
        EXPECT_EQ(r.body, c.error) << c.name;
    }
    // At the bound, and brackets inside a text, are not refused for their depth.
    for (const std::string& body : {nested(64, "[", "]"), "\"" + std::string(1000, '[') + "\"",
                                    "{\"texto\":\"" + std::string(1000, '{') + "\",\"b\":[]}"}) {
        // Checks just that depth is not the complaint, since these bodies may still be refused as
        // orders. Brackets inside a text add no level.
        HttpResponse r = call("POST", kApi + "Comanda", body);
        EXPECT_EQ(r.body.find("nested deeper"), std::string::npos) << body.substr(0, 80);
    }
}

// The reason text goes onto the status line: no control character may reach it,
// whoever sends it, and its length is bounded.
TEST_F(ProtocolTest, ReasonTextCarriesNoControlBytes) {
    // Each target carries an unknown query parameter, whose name and value are repeated in the
    // reason text. That is the way by which bytes from the request reach the status line.
    struct Case {
        std::string name, target;
        bool auth;
    } cases[] = {
        {"NUL, ESC, BEL", kApi + "GetMaximoComandas?a%00b%1B=%07x%7F", true},
        {"without credentials", kApi + "GetMaximoComandas?x%0D%0AX-Injected:%201=2", false},
        {"C1 controls", kApi + "GetMaximoComandas?%C2%85%C2%9B=1", true},
        {"60 KB", kApi + "GetMaximoComandas?p=" + std::string(60000, 'a'), true},
        {"60 KB of accents",
         kApi + "GetMaximoComandas?p=" +
             [] {
                 std::string s;
                 // Each round decodes to one character of two bytes, so cutting the reason at a
                 // byte limit can fall in the middle of one.
                 for (int i = 0; i < 20000; ++i) s += "%C3%A9";
                 return s;
             }(),
         true},
    };
    for (const auto& c : cases) {
        HttpResponse r = call("GET", c.target, "", c.auth);
        // The case without a login gets 409 too, not 401: the parameters are checked before the
        // credentials.
        EXPECT_EQ(r.status, 409u) << c.name;
        EXPECT_TRUE(r.reason.rfind("Query parameter ", 0) == 0) << c.name;
        EXPECT_LE(r.reason.size(), kMaxReasonBytes) << c.name;
        EXPECT_TRUE(isValidUtf8(r.reason)) << c.name;
        for (size_t i = 0; i < r.reason.size(); ++i) {
            // Converted first because char may be signed; bytes from 0x80 up would then be
            // negative and count as below 0x20.
            auto b = static_cast<unsigned char>(r.reason[i]);
            ASSERT_FALSE(b < 0x20 || b == 0x7F) << c.name << " at " << i;
            // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to
            // 9F. From C2 A0 on the characters are printable and allowed.
            ASSERT_FALSE(b == 0xC2 && i + 1 < r.reason.size() &&
                         static_cast<unsigned char>(r.reason[i + 1]) < 0xA0)
                << c.name << " at " << i;
        }
    }
    // Raw bytes in the path reach the 404 reason: a broken UTF-8 sequence must not
    // carry a control byte through.
    HttpResponse raw = get(std::string("/dat\xEF(\0\0\x80`\0\x01\xC2\x85/x", 16));
    EXPECT_EQ(raw.status, 404u);
    // The explicit length of 16 above keeps the NUL bytes in the path. Each control character
    // becomes one blank, and the pair C2 85 counts as one, so the NUL, the 01 and that pair give
    // three blanks. The stray EF and 80 are passed on unchanged.
    EXPECT_EQ(raw.reason, "Expected datasnap context in request /dat\xEF(  \x80`   /x");
    EXPECT_EQ(get(kApi + "GetMaximoComandas?a%00b%1B=%07x").reason,
              "Query parameter a b  ( x) is not accepted as a valid converter. The converter type "
              "might not be registered yet hence the request is rejected");
}

TEST(Sessions, NewSessionsGoFirstAndSessionsInUseAreBounded) {
    // The bound of 3 applies separately to sessions just opened and to sessions in use, which is
    // why up to six may exist together.
    SessionStore s(3);
    std::string a = s.open(), b = s.open();
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.touch(a));  // a is in use from now on
    std::vector<std::string> flood;
    // With b there are eleven unused sessions for three places, so the last three opened, 7 to 9,
    // remain. Session a does not compete with them because it has been used.
    for (int i = 0; i < 10; ++i) flood.push_back(s.open());
    EXPECT_TRUE(s.touch(a));
    EXPECT_FALSE(s.touch(b));         // the oldest new sessions went
    EXPECT_FALSE(s.touch(flood[6]));  // ...
    EXPECT_TRUE(s.touch(flood[7]));   // the three newest stayed (now in use)
    // These uses bring the group in use to four: a, 7, 8 and 9. Session a was used longest ago and
    // has to go, as the next check but one confirms.
    EXPECT_TRUE(s.touch(flood[8]) && s.touch(flood[9]));
    EXPECT_LE(s.size(), 6u);
    // In use: at most three, the least recently used goes.
    EXPECT_FALSE(s.touch(a));
    EXPECT_TRUE(s.touch(flood[7]));
    // One minute past the lifetime, so all the sessions above have lapsed. Opening another one
    // clears them out, and the one left is the new one.
    s.advance(std::chrono::minutes(21));
    s.open();
    EXPECT_EQ(s.size(), 1u);  // lapsed sessions are purged
}
