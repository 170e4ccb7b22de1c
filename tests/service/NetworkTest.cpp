// Who may talk to the server: the allow-list, the throttle of wrong credentials, the
// share of connections per address and HTTPS, over real sockets (each address of
// 127.0.0.0/8 is a distinct client) and with curl and OpenSSL as the clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "service/NetworkGuard.h"
#include "service/NoDatabase.h"
#include "service/ServerContainerUnit.h"
#include "support/HttpClient.h"

using namespace tms;
using namespace tms::test;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string kAuth = basicAuth("TovakMobile", "Rw7pLx2NcZq4VbTs9K");
const std::string kWrongAuth = basicAuth("TovakMobile", "wrong");

net::ip::address addr(const std::string& text) {
    return net::ip::make_address(text);
}

// Every line of the server logs in `folder` that contains `text`.
std::vector<std::string> logLines(const std::filesystem::path& folder, const std::string& text) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(folder)) return lines;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        std::string all = readFile(f.path());
        size_t start = 0;
        while (start < all.size()) {
            size_t nl = all.find('\n', start);
            std::string line = all.substr(start, nl == std::string::npos ? nl : nl - start);
            if (line.find(text) != std::string::npos) lines.push_back(line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    return lines;
}

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

// True when the server has closed the socket (end of stream or reset) within `wait`.
bool closedByServer(tcp::socket& s, std::chrono::milliseconds wait) {
    s.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + wait;
    boost::system::error_code ec;
    for (;;) {
        char c[256];
        s.read_some(net::buffer(c), ec);
        if (!ec) continue;  // bytes the server sent before closing
        if (ec != net::error::would_block || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    s.non_blocking(false);
    return ec && ec != net::error::would_block;
}

tcp::socket connectFrom(net::io_context& ioc, const std::string& from, unsigned short port) {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    s.bind({addr(from), 0});
    s.connect({addr("127.0.0.1"), port});
    return s;
}

}  // namespace

// ---- The allow-list as a rule ------------------------------------------------------

TEST(AllowListTest, MatchesAddressesAndRanges) {
    struct Case {
        const char* rule;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        // The defaults: loopback, private and link-local ranges, also IPv4-mapped.
        {"", "127.0.0.1", true},
        {"", "127.255.255.254", true},
        {"", "::1", true},
        {"", "10.20.30.40", true},
        {"", "172.16.0.1", true},
        {"", "172.31.255.255", true},
        {"", "172.32.0.1", false},
        {"", "172.15.255.255", false},
        {"", "192.168.1.50", true},
        {"", "192.169.0.1", false},
        {"", "169.254.10.10", true},
        {"", "fd12:3456::1", true},
        {"", "fc00::1", true},
        {"", "fe80::1234", true},
        {"", "fec0::1", false},
        {"", "::ffff:192.168.0.9", true},
        {"", "::ffff:127.0.0.1", true},
        {"", "::ffff:8.8.8.8", false},
        {"", "8.8.8.8", false},
        {"", "203.0.113.5", false},
        {"", "2001:db8::1", false},
        {"   ", "8.8.8.8", false},
        {"   ", "10.0.0.1", true},
        // Given rules: single addresses, prefixes on and off byte boundaries, IPv6.
        {"127.0.0.1, 127.0.0.3", "127.0.0.1", true},
        {"127.0.0.1, 127.0.0.3", "127.0.0.2", false},
        {"127.0.0.1, 127.0.0.3", "::ffff:127.0.0.3", true},
        {"192.168.10.0/23", "192.168.11.255", true},
        {"192.168.10.0/23", "192.168.12.0", false},
        {"192.168.10.0/23", "192.168.9.255", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "8.8.8.8", true},  // every IPv4 address has an IPv6 form
        {"2001:db8:1::/48", "2001:db8:1:ffff::1", true},
        {"2001:db8:1::/48", "2001:db8:2::1", false},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        // Entries that are no address are left out; the rest still holds.
        {"banana, 10.0.0.0/8", "10.1.1.1", true},
        {"banana, 10.0.0.0/8", "192.168.1.1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/-1", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/8x", "10.0.0.1", false},
        {"nothing", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AllowList::parse(c.rule).allows(addr(c.address)), c.allowed)
            << "rule \"" << c.rule << "\", address " << c.address;
}

TEST(AllowListTest, RuleAsTextAndRejectedEntries) {
    std::vector<std::string> rejected;
    auto list =
        AllowList::parse(" 192.168.1.77/24 ,banana,, fe80::1/10, 10.0.0.1 ,300.1.1.1", &rejected);
    EXPECT_EQ(list.text(), "192.168.1.0/24, fe80::/10, 10.0.0.1/32");
    EXPECT_EQ(rejected, (std::vector<std::string>{"banana", "300.1.1.1"}));
    EXPECT_EQ(AllowList::parse("").text(),
              "127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
              "fc00::/7, fe80::/10");
    EXPECT_EQ(AllowList::parse("x").text(), "nenhum endereço");
    EXPECT_EQ(clientAddressText(addr("::ffff:10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(clientAddressText(addr("fe80::1%1")), "fe80::1");
}

// ---- The throttle of wrong credentials, on a clock moved by hand ---------------------

TEST(ThrottleTest, PausesDoubleUpToTheLongestAndASuccessResets) {
    std::vector<std::string> log;
    NetworkGuard g([] { return std::string(); }, [&](const std::string& l) { log.push_back(l); });
    const std::string a = "192.168.0.10", b = "192.168.0.11";

    for (int i = 0; i < 9; ++i) g.loginFailed(a);
    EXPECT_EQ(g.retryAfter(a), 0s) << "nine failures do not throttle";
    g.loginFailed(a);
    EXPECT_EQ(g.retryAfter(a), 60s);
    EXPECT_EQ(g.retryAfter(b), 0s) << "another address is not affected";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(a), std::string::npos) << log[0];

    // Each failure after a pause doubles it, up to 15 minutes.
    for (auto expected : {120s, 240s, 480s, 900s, 900s}) {
        g.advance(g.retryAfter(a));
        EXPECT_EQ(g.retryAfter(a), 0s);
        g.loginFailed(a);
        EXPECT_EQ(g.retryAfter(a), expected);
    }
    EXPECT_EQ(log.size(), 1u) << "one line when the address gets throttled";

    // A success resets: ten more failures are needed again.
    g.advance(g.retryAfter(a));
    g.loginPassed(a);
    for (int i = 0; i < 9; ++i) g.loginFailed(a);
    EXPECT_EQ(g.retryAfter(a), 0s);
    g.loginFailed(a);
    EXPECT_EQ(g.retryAfter(a), 60s);

    // Failures spread wider than ten minutes do not add up.
    for (int i = 0; i < 9; ++i) g.loginFailed(b);
    g.advance(10min + 1s);
    g.loginFailed(b);
    EXPECT_EQ(g.retryAfter(b), 0s);

    // Long after a pause, an old offence is forgotten: a failure starts a new count.
    g.advance(30min);
    g.loginFailed(a);
    EXPECT_EQ(g.retryAfter(a), 0s);
}

// ---- Over real sockets --------------------------------------------------------------

class NetworkTest : public ::testing::Test {
  protected:
    void start(const std::string& rule, ServiceLimits limits = {},
               std::optional<unsigned short> https = std::nullopt) {
        world.writeSettings(settings(rule));
        server = std::make_unique<TServerContainer1>(*world.modules, 0, limits, https);
    }
    std::string settings(const std::string& rule) {
        return "[SERVIDOR_MOBILE]\nRedesPermitidas=" + rule + "\nCertificado=" + cert.string() +
               "\nChavePrivada=" + key.string() + "\n";
    }
    void TearDown() override { server.reset(); }
    std::filesystem::path logs() { return world.dir.path() / "ServerLogs"; }
    // The certificate the package makes, for the name "pdv.example".
    void makeCertificate() {
        int status = 0;
        run("sh " TMS_SOURCE_DIR "/deploy/make-certificate.sh '" + cert.string() + "' '" +
                key.string() + "' pdv.example",
            status);
        ASSERT_EQ(status, 0);
    }
    // curl over HTTPS to pdv.example (resolved to 127.0.0.1), trusting the certificate;
    // status line, headers and body as received.
    std::string curlHttps(const std::string& target, int& status, const std::string& extra = "") {
        return run("curl -sS -i --max-time 20 --cacert '" + cert.string() +
                       "' --resolve pdv.example:" + std::to_string(server->httpsPort()) +
                       ":127.0.0.1 -H 'Authorization: " + kAuth + "' " + extra +
                       " 'https://pdv.example:" + std::to_string(server->httpsPort()) + target +
                       "'",
                   status);
    }
    std::string curlHttp(const std::string& target, int& status) {
        return run("curl -sS -i --max-time 20 -H 'Authorization: " + kAuth +
                       "' 'http://127.0.0.1:" + std::to_string(server->port()) + target + "'",
                   status);
    }

    NoDatabase world;
    std::filesystem::path cert = world.dir.path() / "server.crt";
    std::filesystem::path key = world.dir.path() / "server.key";
    std::unique_ptr<TServerContainer1> server;
    net::io_context ioc;
};

// An address outside the list gets 403 and is closed, one inside is served; an edit of
// the list takes effect at the next connection, without a restart; a refused address is
// logged once, however often it comes back.
TEST_F(NetworkTest, AllowListRefusesOthersAndFollowsTheSettings) {
    start("127.0.0.1, 127.0.0.3");
    EXPECT_EQ(server->guard().ruleText(), "127.0.0.1/32, 127.0.0.3/32");
    HttpClient admin(server->port());
    Reply page = admin.get("/status");
    EXPECT_NE(page.body.find("127.0.0.1/32, 127.0.0.3/32"), std::string::npos) << page.body;
    for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
        HttpClient c(server->port(), from);
        EXPECT_EQ(c.get(kApi + "GetMaximoComandas").body, R"({"result":[50]})") << from;
    }
    for (int i = 0; i < 3; ++i) {
        HttpClient refused(server->port(), "127.0.0.2");
        Reply r = refused.get(kApi + "GetMaximoComandas");
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Este endereço não tem permissão para usar este servidor");
        EXPECT_FALSE(refused.connected());
    }
    auto lines = logLines(logs(), "127.0.0.2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("RedesPermitidas"), std::string::npos) << lines[0];

    // The edit: 127.0.0.2 in, 127.0.0.3 out. The settings file is read again when its
    // size changes, at once.
    world.writeSettings(settings("127.0.0.1,127.0.0.2"));
    EXPECT_EQ(server->guard().ruleText(), "127.0.0.1/32, 127.0.0.2/32");
    HttpClient now(server->port(), "127.0.0.2");
    EXPECT_EQ(now.get(kApi + "GetMaximoComandas").status, 200u);
    HttpClient out(server->port(), "127.0.0.3");
    EXPECT_EQ(out.get(kApi + "GetMaximoComandas").status, 403u);
}

// Wrong credentials from one address: the tenth gets the address throttled (429 with
// Retry-After, even with the right credentials), while another address logs in; a call
// in a session opened before goes on.
TEST_F(NetworkTest, WrongCredentialsFloodIsThrottledPerAddress) {
    start("");
    HttpClient waiter(server->port(), "127.0.0.2");
    Reply first = waiter.get(kApi + "GetMaximoComandas");
    ASSERT_EQ(first.status, 200u);
    std::string session = first.header("pragma").substr(0, first.header("pragma").find(','));

    HttpClient attacker(server->port(), "127.0.0.2");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(attacker
                      .request("GET", kApi + "GetMaximoComandas", "",
                               {{"Authorization", kWrongAuth}}, false)
                      .status,
                  403u)
            << i;
    for (const std::string& auth : {kWrongAuth, kAuth}) {
        Reply r = attacker.request("GET", kApi + "GetMaximoComandas", "", {{"Authorization", auth}},
                                   false);
        EXPECT_EQ(r.status, 429u);
        EXPECT_EQ(r.header("retry-after"), "60");
        EXPECT_EQ(r.body,
                  "Tentativas de login com falha demais a partir deste endereço; tente mais tarde");
    }
    HttpClient other(server->port(), "127.0.0.3");
    EXPECT_EQ(other.get(kApi + "GetMaximoComandas").status, 200u);
    EXPECT_EQ(
        waiter.request("GET", kApi + "GetMaximoComandas", "", {{"Pragma", session}}, false).status,
        200u);
    EXPECT_EQ(logLines(logs(), "Credenciais erradas de 127.0.0.2").size(), 1u);
}

// One address past its share of connections is refused while another is served; once
// one of its connections ends, it is served again.
TEST_F(NetworkTest, OneAddressHoldsOnlyItsShare) {
    ServiceLimits limits;
    limits.maxConnectionsPerAddress = 3;
    start("", limits);
    std::vector<std::unique_ptr<HttpClient>> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<HttpClient>(server->port(), "127.0.0.2"));
        EXPECT_EQ(mine.back()->get(kApi + "GetComandaFinal").status, 200u);
    }
    HttpClient fourth(server->port(), "127.0.0.2");
    Reply r = fourth.get(kApi + "GetComandaFinal");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "Conexões demais a partir deste endereço; tente de novo");
    EXPECT_FALSE(fourth.connected());

    HttpClient other(server->port(), "127.0.0.3");
    EXPECT_EQ(other.get(kApi + "GetComandaFinal").status, 200u);

    mine.pop_back();
    bool servedAgain = false;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !servedAgain && std::chrono::steady_clock::now() < end;) {
        HttpClient again(server->port(), "127.0.0.2");
        servedAgain = again.get(kApi + "GetComandaFinal").status == 200u;
        if (!servedAgain) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(servedAgain);
}

// The HTTPS port answers what the plain port answers, with the certificate the package
// makes for the machine's name as the only trusted authority.
TEST_F(NetworkTest, HttpsAnswersAsThePlainPort) {
    makeCertificate();
    start("", {}, 0);
    ASSERT_NE(server->httpsPort(), 0);
    // The session id differs from call to call: the rest must be the same bytes.
    auto normal = [](const std::string& s) {
        return std::regex_replace(s, std::regex("dssession=[^,\r]*"), "dssession=*");
    };
    for (const std::string& target : {kApi + "GetMaximoComandas", kApi + "GetComanda/abc",
                                      kApi + "Nada", std::string("/other")}) {
        int plainStatus = 0, tlsStatus = 0;
        std::string plain = curlHttp(target, plainStatus);
        std::string tls = curlHttps(target, tlsStatus);
        EXPECT_EQ(tlsStatus, 0) << tls;
        EXPECT_EQ(normal(tls), normal(plain)) << target;
    }
    int status = 0;
    std::string body = curlHttps(kApi + "GetMaximoComandas", status);
    EXPECT_NE(body.find(R"({"result":[50]})"), std::string::npos) << body;

    // A certificate that is not the server's is not trusted (curl checks it at all).
    std::filesystem::path other = world.dir.path() / "other.crt";
    run("sh " TMS_SOURCE_DIR "/deploy/make-certificate.sh '" + other.string() + "' '" +
            (world.dir.path() / "other.key").string() + "' pdv.example",
        status);
    ASSERT_EQ(status, 0);
    run("curl -sS --max-time 20 --cacert '" + other.string() +
            "' --resolve pdv.example:" + std::to_string(server->httpsPort()) +
            ":127.0.0.1 https://pdv.example:" + std::to_string(server->httpsPort()) + "/ 2>&1",
        status);
    EXPECT_NE(status, 0);
}

namespace {
// A TLS handshake with the HTTPS port by a client limited to [lowest, highest].
boost::system::error_code handshake(unsigned short port, int lowest, int highest) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), lowest);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), highest);
    // The client itself would refuse TLS 1.1 at the default security level.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "ALL:@SECLEVEL=0");
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).expires_after(20s);
    boost::system::error_code ec;
    beast::get_lowest_layer(s).connect({addr("127.0.0.1"), port}, ec);
    if (!ec) s.handshake(ssl::stream_base::client, ec);
    return ec;
}
}  // namespace

// TLS 1.2 or later only: a TLS 1.1 client is refused, a TLS 1.2 one (and 1.3) is let in.
TEST_F(NetworkTest, HttpsRefusesTls11) {
    makeCertificate();
    start("", {}, 0);
    EXPECT_TRUE(handshake(server->httpsPort(), TLS1_1_VERSION, TLS1_1_VERSION));
    EXPECT_TRUE(handshake(server->httpsPort(), TLS1_VERSION, TLS1_VERSION));
    EXPECT_FALSE(handshake(server->httpsPort(), TLS1_2_VERSION, TLS1_2_VERSION));
    EXPECT_FALSE(handshake(server->httpsPort(), TLS1_3_VERSION, TLS1_3_VERSION));
}

// Garbage instead of a TLS hello, or nothing at all, costs the sender its connection
// and nobody else anything; an address outside the list is closed on the HTTPS port too.
TEST_F(NetworkTest, HttpsGarbageAndSilenceLeaveOthersServed) {
    makeCertificate();
    start("127.0.0.1, 127.0.0.2", {}, 0);
    tcp::socket silent = connectFrom(ioc, "127.0.0.2", server->httpsPort());
    tcp::socket garbage = connectFrom(ioc, "127.0.0.2", server->httpsPort());
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 512; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
    net::write(garbage, net::buffer(junk));
    EXPECT_TRUE(closedByServer(garbage, 10s));

    int status = 0;
    std::string reply = curlHttps(kApi + "GetMaximoComandas", status);
    EXPECT_EQ(status, 0) << reply;
    EXPECT_NE(reply.find(R"({"result":[50]})"), std::string::npos) << reply;
    EXPECT_FALSE(closedByServer(silent, 0ms)) << "a silent client waits out its own deadline";

    tcp::socket outsider = connectFrom(ioc, "127.0.0.3", server->httpsPort());
    EXPECT_TRUE(closedByServer(outsider, 10s));
}
