// The references for the HTTP benchmark: the same Beast version, keep-alive,
// answering the bytes of GetMaximoComandas with no logic at all, in two threading
// models: a thread per connection ("threads"), or asynchronous reads and writes on
// one I/O context run by as many threads as cores ("async"); and a reference that
// reads ("reads"): ListarProdutosGrupo/<g> and GetComanda/<m> answered byte for byte
// as the server answers them, with the least work (see ReadingReference.h).
// Usage: reference_server PORT [threads|async|reads /abs/db.fdb]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReadingReference.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "TovakMobileServer");
    res.set(http::field::content_type, "application/json");
    res.set("Pragma", "dssession=1234567890.1234567890.1234567890,dssessionexpires=1200000");
    res.body() = R"({"result":[50]})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

void threadPerConnection(unsigned short port) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {tcp::v4(), port});
    for (;;) {
        tcp::socket socket = acceptor.accept();
        std::thread([s = std::move(socket)]() mutable {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            for (;;) {
                http::request<http::string_body> req;
                http::read(s, buffer, req, ec);
                if (ec) break;
                auto res = answer(req);
                http::write(s, res, ec);
                if (ec || !req.keep_alive()) break;
            }
        }).detach();
    }
}

// One connection: read, answer, write, read again, chained through the I/O context.
class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(tcp::socket&& s) : stream_(std::move(s)) {}
    void read() {
        req_ = {};
        http::async_read(
            stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return;
                self->res_ = answer(self->req_);
                http::async_write(self->stream_, self->res_, [self](beast::error_code ec, size_t) {
                    if (!ec && self->res_.keep_alive()) self->read();
                });
            });
    }

  private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

void asynchronous(unsigned short port) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    net::io_context ioc(static_cast<int>(n));
    tcp::acceptor acceptor(ioc, {tcp::v4(), port});
    std::function<void()> accept = [&] {
        acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<Session>(std::move(s))->read();
            accept();
        });
    };
    accept();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18081);
    if (argc > 2 && std::string(argv[2]) == "async")
        asynchronous(port);
    else if (argc > 3 && std::string(argv[2]) == "reads")
        readingReference(port, argv[3]);
    else
        threadPerConnection(port);
}
