/*
 * Relays TCP connections through one io_context run by a single thread. Each accepted client gets
 * a Link, which connects to the target and runs two pumps, one per direction. Public calls that
 * change the relay are posted to that thread and waited for, so the acceptor, the links and the
 * armed loss need no mutex. A Link checks the first bytes of its client against that loss to
 * decide whether to drop the answer.
 */
#include "support/TcpRelay.h"

#include <array>
#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <string_view>
#include <thread>

namespace tms::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One relayed connection: the client's socket and the target's, each read into its
// own buffer and written whole to the other. Either side closing closes both.
// The answer to lose next (the relay's, used on its thread only).
struct Loss {
    // An empty string means nothing is armed, so it cannot be used to match every request.
    std::string requestStart;  // "" none
    bool thenStop = false;
    std::function<void()> stopRelay;
};

// The pending handlers hold the shared_ptr that keeps a Link alive; once both directions have
// ended, it is destroyed.
struct Link : std::enable_shared_from_this<Link> {
    Link(tcp::socket c, Loss& loss)
        : client(std::move(c)), target(client.get_executor()), loss(loss) {}
    // Whether this read of the client's request, or of the target's answer, is where
    // the answer is lost.
    bool losesHere(const tcp::socket& from, std::string_view data) {
        if (&from == &client) {
            // Only the connection's first read is compared, so the whole prefix must arrive in it,
            // and later requests on a kept-alive connection are not examined.
            if (!firstRead) return false;
            firstRead = false;
            const std::string& armed = loss.requestStart;
            if (!armed.empty() && data.substr(0, armed.size()) == armed) {
                // Disarming here limits the loss to one connection, while lose remembers it for
                // this Link until the answer comes.
                loss.requestStart.clear();
                lose = true;
            }
            return false;
        }
        if (!lose || data.substr(0, 12) == "HTTP/1.1 100") return false;
        // This closes the current Link too; the close that follows in pump is then harmless, since
        // errors are ignored.
        if (loss.thenStop) loss.stopRelay();
        return true;
    }
    // The next read starts only after the whole write has finished, so buf is never overwritten
    // while in use. The references stay valid because they point into the Link that self holds.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                   boost::system::error_code ec, size_t n) {
            if (ec || self->losesHere(from, std::string_view(buf.data(), n))) return self->close();
            net::async_write(to, net::buffer(buf.data(), n),
                             [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->pump(from, to, buf);
                             });
        });
    }
    // Closing the sockets ends their pending operations with an error, which lets the handlers
    // release the Link.
    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
    tcp::socket client, target;
    std::array<char, 16384> up{}, down{};
    Loss& loss;
    bool firstRead = true, lose = false;
};

}  // namespace

struct TcpRelay::Impl {
    net::io_context ioc;
    // Keeps run from returning while the relay is stopped and no operation is pending; without it,
    // a later start would never be served.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    tcp::endpoint target;
    unsigned short port = 0;
    std::list<std::weak_ptr<Link>> links;
    Loss loss;
    std::thread thread;

    void listen() {
        acceptor.open(tcp::v4());
        acceptor.set_option(net::socket_base::reuse_address(true));
        // The first time port is 0 and the system picks one; it is stored below, so listening
        // again binds the same number.
        acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), port));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept();
    }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;  // closed by stop
            auto link = std::make_shared<Link>(std::move(s), loss);
            // The list holds weak pointers so that it does not prolong a Link's life; ended ones
            // are dropped at each new connection.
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
    void stop() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& w : links)
            if (auto link = w.lock()) link->close();
        links.clear();
    }
    // Runs f on the relay's thread and waits for it.
    template <class F>
    void onThread(F f) {
        // Capturing by reference works because the caller blocks until f has run, and an exception
        // from f is rethrown to it. Calling this from the relay's own thread would wait forever.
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
    // Listening before the thread starts means port is known, and a failure to bind throws, before
    // any thread exists.
    impl_->listen();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TcpRelay::~TcpRelay() {
    // This must come first, as it needs the thread still running its loop.
    stop();
    impl_->work.reset();
    impl_->ioc.stop();
    impl_->thread.join();
}

unsigned short TcpRelay::port() const {
    return impl_->port;
}

void TcpRelay::stop() {
    impl_->onThread([this] { impl_->stop(); });
}

void TcpRelay::start() {
    impl_->onThread([this] {
        if (!impl_->acceptor.is_open()) impl_->listen();
    });
}

void TcpRelay::loseAnswer(const std::string& requestStart, bool thenStop) {
    impl_->onThread([this, requestStart, thenStop] {
        // Replaces whatever was armed before. The callback runs on the relay's thread, so it calls
        // Impl's stop directly; the public stop would deadlock there.
        impl_->loss = {requestStart, thenStop, [this] { impl_->stop(); }};
    });
}

}  // namespace tms::test
