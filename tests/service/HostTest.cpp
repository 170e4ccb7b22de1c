// The HTTP host over real sockets (no database): idle and slow clients, deadlines,
// the connection cap, oversized and hostile requests.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "service/NoDatabase.h"
#include "service/ServerContainerUnit.h"
#include "support/HttpClient.h"

using namespace tms;
using namespace tms::test;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string kAuth = basicAuth("TovakMobile", "Rw7pLx2NcZq4VbTs9K");

std::string requestText(const std::string& target, bool auth = true) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
           (auth ? "Authorization: " + kAuth + "\r\n" : "") + "\r\n";
}

// One call on a new connection that gives up after `limit` (status 0: no answer).
Reply callWithin(unsigned short port, const std::string& target, std::chrono::seconds limit) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::authorization, kAuth);
    http::response<http::string_body> res;
    Reply reply;
    stream.expires_after(limit);
    stream.async_connect({net::ip::make_address("127.0.0.1"), port}, [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, size_t) {
            if (ec) return;
            http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) {
                if (ec) return;
                reply.status = res.result_int();
                reply.reason = std::string(res.reason());
                reply.body = res.body();
            });
        });
    });
    ioc.run();
    return reply;
}

// Reads one answer from a plain socket.
Reply readReply(tcp::socket& s, beast::flat_buffer& buffer) {
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    return Reply{res.result_int(), std::string(res.reason()), res.body(), {}};
}

// True when the server has closed the socket (read end-of-stream or reset), looking
// for up to `wait`.
bool closedByServer(tcp::socket& s, std::chrono::milliseconds wait = 0ms) {
    s.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + wait;
    boost::system::error_code ec;
    for (;;) {
        char c;
        s.read_some(net::buffer(&c, 1), ec);
        if (ec != net::error::would_block || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    s.non_blocking(false);
    return ec && ec != net::error::would_block;
}

// Waits up to `limit` for the condition.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

class HostTest : public ::testing::Test {
  protected:
    void start(ServiceLimits limits = {}) {
        server = std::make_unique<TServerContainer1>(*world.modules, 0, limits);
    }
    void TearDown() override { server.reset(); }
    tcp::endpoint endpoint() const { return {net::ip::make_address("127.0.0.1"), server->port()}; }

    NoDatabase world;
    std::unique_ptr<TServerContainer1> server;
    net::io_context ioc;
};

// Idle connections and clients that trickle a request byte by byte hold no thread:
// while 1000 of the first and 300 of the second are open, a waiter is served.
TEST_F(HostTest, IdleAndSlowClientsLeaveTheWaitersServed) {
    ASSERT_GE(raiseOpenFileLimit(), 3000u);
    ServiceLimits limits;
    limits.maxConnectionsPerAddress = limits.maxConnections;  // all come from 127.0.0.1
    start(limits);
    std::vector<tcp::socket> idle, slow;
    for (int i = 0; i < 1000; ++i) idle.emplace_back(ioc).connect(endpoint());
    // A slow client has had one answer (401), then sends its next request a byte at a time.
    for (int i = 0; i < 300; ++i) {
        auto& s = slow.emplace_back(ioc);
        s.connect(endpoint());
        net::write(s, net::buffer(requestText(kApi + "GetMaximoComandas", false)));
        beast::flat_buffer buffer;
        ASSERT_EQ(readReply(s, buffer).status, 401u);
    }
    const std::string next = requestText(kApi + "GetMaximoComandas") + std::string(1000, ' ');
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (size_t i = 0; !done && i < next.size(); ++i) {
            for (auto& s : slow) {
                boost::system::error_code ec;
                net::write(s, net::buffer(&next[i], 1), ec);
            }
            for (int t = 0; t < 100 && !done; ++t) std::this_thread::sleep_for(10ms);
        }
    });
    EXPECT_TRUE(waitFor([&] { return server->openConnections() >= 1300; }))
        << server->openConnections();

    Reply r = callWithin(server->port(), kApi + "GetMaximoComandas", 10s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"result":[50]})");
    // ... while every idle and slow client was still held.
    EXPECT_GE(server->openConnections(), 1300u);
    done = true;
    trickle.join();  // the sockets are this thread's again
    for (auto& s : slow) EXPECT_FALSE(closedByServer(s));
}

// Each request must arrive whole within the read timeout from its first byte,
// the first of a connection as well as a later one; waiting between requests is
// bounded by the longer idle timeout instead.
TEST_F(HostTest, EveryRequestHasItsOwnDeadline) {
    ServiceLimits limits;
    limits.readTimeout = 1s;
    limits.idleTimeout = 60s;
    start(limits);
    for (bool afterAnAnswer : {false, true}) {
        tcp::socket s(ioc);
        s.connect(endpoint());
        beast::flat_buffer buffer;
        if (afterAnAnswer) {
            net::write(s, net::buffer(requestText(kApi + "GetMaximoComandas")));
            ASSERT_EQ(readReply(s, buffer).status, 200u);
        }
        // One byte every 200 ms: the request never arrives whole in time.
        const std::string trickled =
            requestText(kApi + "GetMaximoComandas") + std::string(100, ' ');
        bool closed = false;
        for (size_t i = 0; i < 50 && !closed; ++i) {  // gives up after 10 s, far below idle
            boost::system::error_code ec;
            net::write(s, net::buffer(&trickled[i], 1), ec);
            std::this_thread::sleep_for(200ms);
            closed = ec || closedByServer(s);
        }
        EXPECT_TRUE(closed) << (afterAnAnswer ? "later request" : "first request");
    }
    // A kept-alive connection that sends nothing for longer than the read timeout stays.
    tcp::socket s(ioc);
    s.connect(endpoint());
    beast::flat_buffer buffer;
    net::write(s, net::buffer(requestText(kApi + "GetMaximoComandas")));
    ASSERT_EQ(readReply(s, buffer).status, 200u);
    std::this_thread::sleep_for(2s);
    net::write(s, net::buffer(requestText(kApi + "GetComandaFinal")));
    EXPECT_EQ(readReply(s, buffer).body, R"({"result":[100]})");
}

// Past the cap a new client is told so and closed at once, not left in the backlog;
// once a connection ends, new clients are served again.
TEST_F(HostTest, ConnectionCapAnswersAndCloses) {
    ServiceLimits limits;
    limits.maxConnections = 2;
    start(limits);
    auto first = std::make_unique<HttpClient>(server->port());
    HttpClient second(server->port());
    EXPECT_EQ(first->get(kApi + "GetComandaFinal").status, 200u);
    EXPECT_EQ(second.get(kApi + "GetComandaFinal").status, 200u);

    tcp::socket third(ioc);
    third.connect(endpoint());
    beast::flat_buffer buffer;
    Reply r = readReply(third, buffer);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "Conexões demais neste servidor; tente de novo");
    EXPECT_TRUE(closedByServer(third, 2s));
    EXPECT_EQ(server->openConnections(), 2u);

    first.reset();
    EXPECT_TRUE(waitFor([&] { return server->openConnections() < 2; }));
    HttpClient fourth(server->port());
    EXPECT_EQ(fourth.get(kApi + "GetComandaFinal").status, 200u);
    EXPECT_EQ(second.get(kApi + "GetComandaFinal").status, 200u);
}

// More callers than call threads: the calls wait their turn and every one is answered
// (here: the database cannot be reached), each on its own connection.
TEST_F(HostTest, CallsBeyondTheCallThreadsWaitTheirTurn) {
    ServiceLimits limits;
    limits.callThreads = 2;
    start(limits);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 12; ++i)
        clients.emplace_back([&] {
            HttpClient c(server->port());
            for (int k = 0; k < 50; ++k) {
                Reply r = c.get(kApi + "ListarMesasAbertas");
                if (r.status == 500 && r.body.starts_with(R"({"error":")")) ++answered;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 600);
}

// With the only call thread held by a database that never answers: a call that waits
// past the limit is answered 503 at its deadline and never runs, and a call whose
// client closed its connection while it waited is not run when its turn comes (a
// call that runs opens a session: the count shows which ran). A call that answers
// from the settings alone does not wait at all.
TEST_F(HostTest, CallsThatWaitTooLongOrWhoseClientLeftNeverRun) {
    tcp::acceptor silent(ioc, {net::ip::make_address("127.0.0.1"), 0});
    writeFile(world.ini, "[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=" +
                             std::to_string(silent.local_endpoint().port()) +
                             "\ncaminho=/none.fdb\n");
    ServiceLimits limits;
    limits.callThreads = 1;
    limits.callWait = 1500ms;
    start(limits);

    std::thread held([&] { callWithin(server->port(), kApi + "ListarMesasAbertas", 60s); });
    tcp::socket database(ioc);
    silent.accept(database);  // the call is in the database now, and stays there
    size_t sessions = server->sessions().size();

    Reply setting = callWithin(server->port(), kApi + "GetComandaFinal", 5s);
    EXPECT_EQ(setting.status, 200u);
    EXPECT_EQ(setting.body, R"({"result":[100]})");
    EXPECT_EQ(server->sessions().size(), ++sessions);

    auto sent = std::chrono::steady_clock::now();
    Reply late = callWithin(server->port(), kApi + "ListarMesasAbertas", 20s);
    EXPECT_EQ(late.status, 503u);
    EXPECT_NE(late.body.find("Servidor ocupado"), std::string::npos) << late.body;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);  // at its deadline, not after

    tcp::socket gone(ioc);
    gone.connect(endpoint());
    net::write(gone, net::buffer(requestText(kApi + "ListarMesasAbertas")));
    gone.close();
    std::this_thread::sleep_for(200ms);  // it waits past the check's threshold
    silent.close();  // the held call fails (a new attempt is refused) and frees the thread
    database.close();
    held.join();
    HttpClient next(server->port());  // queued behind the call whose client left
    EXPECT_EQ(next.get(kApi + "ListarMesasAbertas").status, 500u);  // the database refuses
    EXPECT_EQ(server->sessions().size(), sessions + 1);             // only the last call ran
}

TEST_F(HostTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
    start();
    HttpClient client(server->port());
    Reply r = client.raw("POST " + kApi + "Comanda HTTP/1.1\r\nHost: x\r\nAuthorization: " + kAuth +
                         "\r\nContent-Length: 2097152\r\n\r\n{");
    EXPECT_EQ(r.status, 413u);
    EXPECT_FALSE(client.connected());
    r = client.raw("GET " + kApi + "GetMaximoComandas HTTP/1.1\r\nHost: x\r\nX-Big: " +
                   std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431u);
    EXPECT_EQ(client.get(kApi + "GetMaximoComandas").status, 200u);
}

// Hostile requests get their answer on a well-formed status line, and the server
// goes on serving.
TEST_F(HostTest, HostileRequestsGetCleanAnswers) {
    start();
    HttpClient client(server->port());
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Reply r = client.request("POST", kApi + "Comanda", deep);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body,
              R"({"error":"Message content is not accepted: JSON nested deeper than 64 levels."})");

    r = client.request("GET", kApi + "GetMaximoComandas?a%00%1B%07=" + std::string(60000, 'x'), "",
                       {}, false);
    EXPECT_EQ(r.status, 409u);
    EXPECT_LE(r.reason.size(), kMaxReasonBytes);
    EXPECT_EQ(r.reason.rfind("Query parameter a    (xxx", 0), 0u) << r.reason.substr(0, 40);
    EXPECT_EQ(client.get(kApi + "GetMaximoComandas").body, R"({"result":[50]})");
}

// A client that sends its next request the moment it has its answer (the app does,
// call after call) is served by the call thread that answered: whatever way that
// request arrives, whole, in pieces, two at once or malformed, each gets the answer
// it gets on a connection of its own.
TEST_F(HostTest, ARequestSentRightAfterAnAnswerIsAnsweredHoweverItArrives) {
    start();
    tcp::socket s(ioc);
    s.connect(endpoint());
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    // Runs on a call thread (it is no settings call), and is refused without credentials.
    const std::string call = requestText(kApi + "ListarMesasAbertas", false);
    const std::string post =
        "POST " + kApi + "Comanda HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n";
    struct Step {
        const char* what;
        std::vector<std::string> pieces;  // written 50 ms apart
        std::vector<unsigned> statuses;   // the answers, in order
    } steps[] = {
        {"the first", {call}, {401}},
        {"whole", {call}, {401}},
        {"its head first", {call.substr(0, 20), call.substr(20)}, {401}},
        {"two at once", {call + call}, {401, 401}},
        {"its body later", {post + "{\"a\":", "\"bcd\"}"}, {401}},
        {"whole again", {call}, {401}},
        {"malformed", {"GET / HTTP/1.1\r\nHost x\r\n\r\n"}, {400}},
    };
    for (const auto& step : steps) {
        for (size_t i = 0; i < step.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            net::write(s, net::buffer(step.pieces[i]));
        }
        for (unsigned status : step.statuses)
            EXPECT_EQ(readReply(s, buffer).status, status) << step.what;
    }
    EXPECT_TRUE(closedByServer(s, 2000ms));  // after the malformed one
}
