// The reference for the HTTP benchmark: the same Beast version and threading (a
// thread per connection, keep-alive), answering the bytes of GetMaximoComandas with
// no logic at all. Usage: reference_server PORT
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
    unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18081);
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {tcp::v4(), port});
    for (;;) {
        tcp::socket socket = acceptor.accept();
        std::thread([s = std::move(socket)]() mutable {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            for (;;) {
                http::request<http::string_body> req;
                http::read(s, buffer, req, ec);
                if (ec) break;
                http::response<http::string_body> res{http::status::ok, req.version()};
                res.set(http::field::server, "TovakMobileServer");
                res.set(http::field::content_type, "application/json");
                res.set("Pragma",
                        "dssession=1234567890.1234567890.1234567890,dssessionexpires=1200000");
                res.body() = R"({"result":[50]})";
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                http::write(s, res, ec);
                if (ec || !req.keep_alive()) break;
            }
        }).detach();
    }
}
