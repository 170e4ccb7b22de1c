/*
 * Relays TCP connections in both directions on one thread that runs a single io_context. Impl
 * accepts each client and gives it a Link, whose two pumps copy bytes until a side closes. stop
 * and start do their work on that thread through onThread, so acceptor and links need no lock.
 */
#include "support/TcpRelay.h"

#include <array>
#include <boost/asio.hpp>
#include <future>
#include <list>
#include <thread>

namespace tms::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One relayed connection: the client's socket and the target's, each read into its
// own buffer and written whole to the other. Either side closing closes both.
struct Link : std::enable_shared_from_this<Link> {
    explicit Link(tcp::socket c) : client(std::move(c)), target(client.get_executor()) {}
    // The next read starts only after the whole write, so buf is not overwritten while being sent
    // and a slow receiver holds the sender back. The references point into the Link, which self
    // keeps alive.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                   boost::system::error_code ec, size_t n) {
            if (ec) return self->close();
            net::async_write(to, net::buffer(buf.data(), n),
                             [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->pump(from, to, buf);
                             });
        });
    }
    // Also cancels what is pending in the other direction; as the handlers end they release the
    // Link, which the list holds only weakly.
    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
    tcp::socket client, target;
    std::array<char, 16384> up{}, down{};
};

}  // namespace

struct TcpRelay::Impl {
    net::io_context ioc;
    // Keeps run() from returning when stop leaves nothing to do; otherwise the thread would end
    // and start would wait for ever.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    tcp::endpoint target;
    unsigned short port = 0;
    std::list<std::weak_ptr<Link>> links;
    std::thread thread;

    void listen() {
        acceptor.open(tcp::v4());
        acceptor.set_option(net::socket_base::reuse_address(true));
        // port is 0 the first time, which picks a free one; the number is kept, so later calls
        // bind the same port.
        acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), port));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept();
    }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;  // closed by stop
            auto link = std::make_shared<Link>(std::move(s));
            links.remove_if([](const auto& w) { return w.expired(); });
            links.push_back(link);
            link->target.async_connect(target, [link](boost::system::error_code ec) {
                if (ec) return link->close();
                link->pump(link->client, link->target, link->up);
                link->pump(link->target, link->client, link->down);
            });
            accept();
        });
    }
    // Runs f on the relay's thread and waits for it.
    template <class F>
    void onThread(F f) {
        // f and done are captured by reference, which holds because the caller waits here. Calling
        // this from the relay's own thread would wait for itself. An exception from f, such as a
        // failed bind in start, reaches the caller.
        std::promise<void> done;
        net::post(ioc, [&] {
            try {
                f();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }
};

TcpRelay::TcpRelay(unsigned short targetPort) : impl_(std::make_unique<Impl>()) {
    impl_->target = tcp::endpoint(net::ip::address_v4::loopback(), targetPort);
    // Listening before the thread exists means port() is known when the constructor returns.
    impl_->listen();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TcpRelay::~TcpRelay() {
    // stop needs the running thread, so it comes before ioc.stop and the join.
    stop();
    impl_->work.reset();
    impl_->ioc.stop();
    impl_->thread.join();
}

unsigned short TcpRelay::port() const {
    return impl_->port;
}

void TcpRelay::stop() {
    impl_->onThread([this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto& w : impl_->links)
            if (auto link = w.lock()) link->close();
        impl_->links.clear();
    });
}

void TcpRelay::start() {
    impl_->onThread([this] {
        if (!impl_->acceptor.is_open()) impl_->listen();
    });
}

}  // namespace tms::test
