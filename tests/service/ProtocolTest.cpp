// The protocol of the app over a real socket: envelopes, statuses, reason texts,
// credentials, sessions, limits.
#include <chrono>
#include <regex>
#include <thread>

#include "service/ServiceFixture.h"

using namespace tms;
using namespace tms::test;

class ProtocolTest : public ServiceFixture {
  protected:
    void SetUp() override { start(); }
};

TEST_F(ProtocolTest, ResultEnvelopeAndSessionHeader) {
    Reply r = client->get(kApi + "GetMaximoComandas");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"result":[50]})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(std::regex_match(r.header("pragma"),
                                 std::regex(R"(dssession=\d+\.\d+\.\d+,dssessionexpires=1200000)")))
        << r.header("pragma");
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
        EXPECT_EQ(client->get(kApi + c.op).body, std::string(R"({"result":[)") + c.answer + "]}");
    writeSettings(ini, dbPath,
                  "[RESTAURANTE]\nQuantidadeMesas=120\nComandaInicial=500\nComandaFinal=100\n"
                  "UsarMesas=1\nPesquisaDescricao=7\n");
    Case changed[] = {{"GetMaximoComandas", "120"},
                      {"GetComandaInicial", "500"},
                      {"GetComandaFinal", "100"},
                      {"GetUsarPaginaMesas", "true"},
                      {"GetPesquisaDescricao", "true"}};
    for (auto& c : changed)
        EXPECT_EQ(client->get(kApi + c.op).body, std::string(R"({"result":[)") + c.answer + "]}");
}

TEST_F(ProtocolTest, Credentials) {
    Reply none = client->request("GET", kApi + "GetMaximoComandas", "", {}, false);
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.header("www-authenticate"), R"(Basic realm="REST", charset="UTF-8")");
    struct Case {
        std::string user, password;
        unsigned status;
    } cases[] = {{"TovakMobile", "wrong", 403},
                 {"tovakmobile", "Rw7pLx2NcZq4VbTs9K", 403},
                 {"", "Rw7pLx2NcZq4VbTs9K", 401},
                 {"TovakMobile", "Rw7pLx2NcZq4VbTs9K", 200}};
    for (const auto& c : cases) {
        Reply r = client->request("GET", kApi + "GetMaximoComandas", "",
                                  {{"Authorization", basicAuth(c.user, c.password)}}, false);
        EXPECT_EQ(r.status, c.status) << c.user << ":" << c.password;
    }
    // The credentials are settings.
    writeSettings(ini, dbPath, "[SERVIDOR_MOBILE]\nUsuario=garcom\nSenha=s3gredo\n");
    EXPECT_EQ(client->get(kApi + "GetMaximoComandas").status, 403u);
    EXPECT_EQ(client
                  ->request("GET", kApi + "GetMaximoComandas", "",
                            {{"Authorization", basicAuth("garcom", "s3gredo")}}, false)
                  .status,
              200u);
}

TEST_F(ProtocolTest, SessionsReplaceCredentialsUntilTheyLapse) {
    std::string pragma = client->get(kApi + "GetMaximoComandas").header("pragma");
    std::string id = pragma.substr(10, pragma.find(',') - 10);
    auto noAuth = [&](const std::string& target, std::map<std::string, std::string> h = {}) {
        return client->request("GET", target, "", std::move(h), false);
    };
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal", {{"Pragma", "dssession=" + id}}).status, 200u);
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?SESSIONID=" + id).status, 200u);
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).body, R"({"result":[100]})");
    Reply bad = noAuth(kApi + "GetComandaFinal?sid=1.2.3");
    EXPECT_EQ(bad.status, 403u);
    EXPECT_EQ(bad.reason, "Session has expired");
    EXPECT_EQ(
        bad.body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    server->sessions().advance(std::chrono::minutes(19));
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).status, 200u);  // used: lives on
    server->sessions().advance(std::chrono::minutes(20) + std::chrono::milliseconds(1));
    EXPECT_EQ(noAuth(kApi + "GetComandaFinal?sid=" + id).status, 403u);
}

TEST_F(ProtocolTest, PathAndVerbFailures) {
    Reply r = client->get("/other/rest/TTovakMobileServer/GetMaximoComandas");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(
        r.reason,
        "Expected datasnap context in request /other/rest/TTovakMobileServer/GetMaximoComandas");
    EXPECT_FALSE(client->connected());

    r = client->get("/DataSnap/xml/TTovakMobileServer/GetMaximoComandas");
    EXPECT_EQ(r.status, 501u);
    EXPECT_EQ(r.body,
              "Specified protocol in request /DataSnap/xml/TTovakMobileServer/GetMaximoComandas is "
              "not supported. Current supported protocols are: rest, json, tunnel");
    EXPECT_FALSE(client->connected());

    r = client->request("PATCH", kApi + "GetMaximoComandas");
    EXPECT_EQ(r.status, 501u);
    EXPECT_EQ(r.body,
              "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT "
              "and DELETE");

    r = client->get(kApi + "GetMaximoComandas?foo=bar");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.reason,
              "Query parameter foo (bar) is not accepted as a valid converter. The "
              "converter type might not be registered yet hence the request is rejected");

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
        {"GET", kApi + "Get%ZZ", "Invalid percent-encoding or UTF-8 in the request path"},
        {"GET", kApi + "Get%C3", "Invalid percent-encoding or UTF-8 in the request path"},
    };
    for (const auto& c : cases) {
        r = client->request(c.method, c.target);
        EXPECT_EQ(r.status, 500u) << c.target;
        EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.target;
        EXPECT_EQ(r.reason, "Internal Server Error");
    }
    // Names without regard to case, a trailing slash, and the quoted exact name.
    for (const char* t : {"getmaximocomandas", "GetMaximoComandas/", "%22GetMaximoComandas%22"})
        EXPECT_EQ(client->get(kApi + t).body, R"({"result":[50]})") << t;
    EXPECT_EQ(client->request("PUT", kApi + "%22GetMaximoComandas%22").status, 201u);
}

TEST_F(ProtocolTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
    Reply r = client->raw("POST " + kApi + "Comanda HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                          basicAuth("TovakMobile", "Rw7pLx2NcZq4VbTs9K") +
                          "\r\nContent-Length: 2097152\r\n\r\n{");
    EXPECT_EQ(r.status, 413u);
    EXPECT_FALSE(client->connected());
    r = client->raw("GET " + kApi + "GetMaximoComandas HTTP/1.1\r\nHost: x\r\nX-Big: " +
                    std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431u);
    EXPECT_EQ(client->get(kApi + "GetMaximoComandas").status, 200u);
}

TEST(Sessions, BoundedByCapacityLeastRecentlyUsedFirst) {
    SessionStore s(3);
    std::string a = s.open(), b = s.open(), c = s.open();
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.touch(a));  // b is now the least recently used
    std::string d = s.open();
    EXPECT_EQ(s.size(), 3u);
    EXPECT_FALSE(s.touch(b));
    EXPECT_TRUE(s.touch(a) && s.touch(c) && s.touch(d));
    s.advance(std::chrono::minutes(21));
    s.open();
    EXPECT_EQ(s.size(), 1u);  // lapsed sessions are purged
}

class LimitsTest : public ServiceFixture {};

TEST_F(LimitsTest, ConnectionCapQueuesClientsAndIdleOnesAreClosed) {
    ServiceLimits limits;
    limits.maxConnections = 2;
    limits.idleTimeout = std::chrono::seconds(1);
    start("service_tests", limits);
    HttpClient second(server->port());
    EXPECT_EQ(client->get(kApi + "GetComandaFinal").status, 200u);
    EXPECT_EQ(second.get(kApi + "GetComandaFinal").status, 200u);
    // A third client waits in the backlog until one of the two leaves (idle timeout).
    auto t0 = std::chrono::steady_clock::now();
    HttpClient third(server->port());
    EXPECT_EQ(third.get(kApi + "GetComandaFinal").status, 200u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_LE(server->openConnections(), 2u);
}
