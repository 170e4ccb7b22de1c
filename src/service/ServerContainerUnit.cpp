#include "service/ServerContainerUnit.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>

#include "base/Errors.h"
#include "data/datamodule_conexao.h"

namespace tms {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// One client connection: its own I/O context, so timeouts work while the thread
// reads the whole conversation top to bottom.
struct Connection {
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<beast::tcp_stream> stream;
    std::mutex mutex;
    bool reading = false;
    std::thread thread;
};

// Runs one asynchronous step to its end on the connection's context.
template <typename Start>
beast::error_code runStep(Connection& c, std::chrono::seconds timeout, Start start) {
    beast::error_code ec = net::error::would_block;
    c.stream->expires_after(timeout);
    start([&ec](beast::error_code e, std::size_t) { ec = e; });
    c.ioc->restart();
    c.ioc->run();
    return ec;
}

http::response<http::string_body> toBeast(const HttpResponse& r, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.reason.empty()) {
        // The reason text carries messages: no line breaks may reach the status line.
        std::string reason = r.reason;
        for (char& c : reason)
            if (c == '\r' || c == '\n') c = ' ';
        res.reason(reason);
    }
    res.set(http::field::server, "TovakMobileServer");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keepAlive && !r.close);
    res.prepare_payload();
    return res;
}

// The life of one connection: read, handle, write, keep alive or close.
void serve(Connection& c, const ServiceLimits& limits_, RestDispatcher& dispatcher_,
           const std::atomic<bool>& stopping) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        // Read one request: a fresh parser with the size caps.
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits_.maxBodyBytes);
        parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
        {
            std::lock_guard lock(c.mutex);
            if (stopping) break;
            c.reading = true;
        }
        auto ec = runStep(c, first ? limits_.readTimeout : limits_.idleTimeout,
                          [&](auto&& h) { http::async_read(*c.stream, buffer, parser, h); });
        {
            std::lock_guard lock(c.mutex);
            c.reading = false;
        }
        first = false;
        if (ec) {
            // Too large: a clear answer, then the connection closes.
            HttpResponse r;
            r.close = true;
            if (ec == http::error::body_limit) {
                r.status = 413;
                r.body =
                    "Request body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes";
            } else if (ec == http::error::header_limit) {
                r.status = 431;
            } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != net::error::operation_aborted && ec != net::error::eof &&
                       ec != net::error::connection_reset && parser.got_some()) {
                r.status = 400;
            } else {
                break;
            }
            auto res = toBeast(r, 11, false);
            runStep(c, limits_.readTimeout,
                    [&](auto&& h) { http::async_write(*c.stream, res, h); });
            break;
        }

        // Handle.
        auto& req = parser.get();
        HttpRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        in.body = std::move(req.body());
        in.authorization = std::string(req[http::field::authorization]);
        in.pragma = std::string(req[http::field::pragma]);
        HttpResponse out;
        try {
            out = dispatcher_.handle(in);
        } catch (const std::exception& e) {
            out.status = 500;
            out.contentType = "application/json";
            out.body = toJsonText(Json{{"error", e.what()}});
        }

        // Answer, then keep alive or close.
        bool keepAlive = req.keep_alive() && !out.close && !stopping;
        auto res = toBeast(out, req.version(), keepAlive);
        ec = runStep(c, limits_.readTimeout,
                     [&](auto&& h) { http::async_write(*c.stream, res, h); });
        if (ec || !keepAlive) break;
    }
    beast::error_code ignored;
    c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream->socket().close(ignored);
}

}  // namespace

struct TServerContainer1::Impl {
    net::io_context acceptIoc;
    tcp::acceptor acceptor{acceptIoc};
    std::thread acceptThread;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Connection>> live;
    std::list<std::shared_ptr<Connection>> finished;  // threads to join
    std::atomic<bool> stopping{false};
};

TServerContainer1::TServerContainer1(ServiceModules& modules, ServiceLimits limits)
    : TServerContainer1(
          modules,
          static_cast<unsigned short>(modules.dtmConexao.config().ServidorMobile().Porta()),
          limits) {}

TServerContainer1::TServerContainer1(ServiceModules& modules, unsigned short port,
                                     ServiceLimits limits)
    : limits_(limits),
      dispatcher_(modules, sessions_,
                  [&modules] {
                      auto& s = modules.dtmConexao.config().ServidorMobile();
                      return Credentials{s.Usuario(), s.Senha()};
                  }),
      impl_(std::make_unique<Impl>()) {
    DataModuleCreate(port);
}

TServerContainer1::~TServerContainer1() {
    stop();
}

void TServerContainer1::DataModuleCreate(unsigned short port) {
    auto& a = impl_->acceptor;
    beast::error_code ec;
    // Every local address: IPv6 with IPv4 mapped where the machine has IPv6.
    a.open(tcp::v6(), ec);
    if (!ec) a.set_option(net::ip::v6_only(false), ec);
    tcp::endpoint ep = ec ? tcp::endpoint(tcp::v4(), port) : tcp::endpoint(tcp::v6(), port);
    if (ec) {
        a.close(ec);
        a.open(tcp::v4(), ec);
    }
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw AppError("Cannot listen on HTTP port " + std::to_string(port) + ": " + ec.message());
    port_ = a.local_endpoint().port();

    impl_->acceptThread = std::thread([this] {
        Impl& I = *impl_;
        while (!I.stopping) {
            // Past the cap, wait for a connection to end; new clients wait in the backlog.
            {
                std::unique_lock lock(I.mutex);
                I.changed.wait(
                    lock, [&] { return I.stopping || I.live.size() < limits_.maxConnections; });
                for (auto& f : I.finished) f->thread.join();
                I.finished.clear();
                if (I.stopping) break;
            }
            auto conn = std::make_shared<Connection>();
            beast::error_code aec;
            bool done = false;
            tcp::socket socket(*conn->ioc);
            I.acceptor.async_accept(socket, [&](beast::error_code e) {
                aec = e;
                done = true;
            });
            I.acceptIoc.restart();
            I.acceptIoc.run();
            if (!done || aec) {
                if (I.stopping) break;
                continue;
            }
            conn->stream.emplace(std::move(socket));
            std::lock_guard lock(I.mutex);
            I.live.push_back(conn);
            conn->thread = std::thread([this, conn] {
                serve(*conn, limits_, dispatcher_, impl_->stopping);
                std::lock_guard l(impl_->mutex);
                impl_->live.remove(conn);
                impl_->finished.push_back(conn);
                impl_->changed.notify_all();
            });
        }
    });
}

size_t TServerContainer1::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live.size();
}

void TServerContainer1::stop() {
    Impl& I = *impl_;
    if (I.stopping.exchange(true)) return;
    net::post(I.acceptIoc, [&I] {
        beast::error_code ec;
        I.acceptor.close(ec);
    });
    {
        std::lock_guard lock(I.mutex);
        I.changed.notify_all();
        // Connections waiting for a request are closed now; the others end after their answer.
        for (auto& c : I.live) {
            std::lock_guard cl(c->mutex);
            if (c->reading) {
                Connection* raw = c.get();
                net::post(*c->ioc, [raw] {
                    std::lock_guard again(raw->mutex);
                    if (raw->reading) raw->stream->socket().cancel();
                });
            }
        }
    }
    if (I.acceptThread.joinable()) I.acceptThread.join();
    std::unique_lock lock(I.mutex);
    I.changed.wait(lock, [&] { return I.live.empty(); });
    for (auto& f : I.finished) f->thread.join();
    I.finished.clear();
}

}  // namespace tms
