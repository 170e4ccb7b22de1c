#include "service/ServerContainerUnit.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif
#include <sys/socket.h>

#include <cerrno>

#include "base/Errors.h"
#include "data/datamodule_conexao.h"

namespace tms {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

size_t raiseOpenFileLimit() {
#if __has_include(<sys/resource.h>)
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised = l;
        raised.rlim_cur = l.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
    }
    return static_cast<size_t>(l.rlim_cur);
#else
    return 0;
#endif
}

namespace {

// What an idle connection keeps while it waits: the first bytes of its next request.
constexpr size_t kFirstReadBytes = 1024;

// A call that waited in the queue longer than this first checks that its client is
// still there (a call taken at once cannot have been given up on).
constexpr auto kCheckPeerAfter = std::chrono::milliseconds(50);

constexpr const char* kCallWaitedTooLong =
    "Servidor ocupado: o pedido esperou demais e não foi executado. Tente de novo.";

// The answer to a client past the connection cap, written without waiting.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nServer: TovakMobileServer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
    "Too many connections";

http::response<http::string_body> toBeast(const HttpResponse& r, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.reason.empty()) res.reason(statusLineReason(r.reason));
    res.set(http::field::server, "TovakMobileServer");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keepAlive && !r.close);
    res.prepare_payload();
    return res;
}

bool outOfDescriptors(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

// The call threads. The thread that went idle last takes the next call, so at a
// waiter's pace one warm thread answers call after call; a pool that woke its
// threads in turn made one waiter's orders a tenth slower. A call that waits in the
// queue past the limit is taken out and expired instead of run (by a watch thread
// that wakes only while calls wait). Safe to share between threads.
class CallPool {
  public:
    using Clock = std::chrono::steady_clock;
    struct Call {
        std::function<void(Clock::duration waited)> run;
        std::function<void()> expire;  // on the watch thread, in place of run
        Clock::time_point queued{};
    };

    CallPool(size_t threads, std::chrono::milliseconds limit) : workers_(threads), limit_(limit) {
        for (auto& w : workers_) w.thread = std::thread([this, &w] { run(w); });
        watch_ = std::thread([this] { watch(); });
    }
    ~CallPool() { join(); }

    void post(Call call) {
        std::unique_lock lock(mutex_);
        call.queued = Clock::now();
        if (idle_.empty()) {
            queue_.push_back(std::move(call));
            if (queue_.size() == 1) queued_.notify_one();
            return;
        }
        Worker* w = idle_.back();
        idle_.pop_back();
        w->call = std::move(call);
        lock.unlock();
        w->wake.notify_one();
    }
    // Runs what was posted, then ends the threads. Idempotent.
    void join() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        for (auto& w : workers_) w.wake.notify_one();
        for (auto& w : workers_)
            if (w.thread.joinable()) w.thread.join();
        queued_.notify_one();
        if (watch_.joinable()) watch_.join();
    }

  private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        std::optional<Call> call;
    };

    void run(Worker& w) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!w.call && !queue_.empty()) {
                w.call = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!w.call) {
                if (stopping_) return;
                idle_.push_back(&w);
                w.wake.wait(lock, [&] { return w.call || stopping_; });
                if (!w.call) std::erase(idle_, &w);
                continue;
            }
            Call call = std::move(*w.call);
            w.call.reset();
            lock.unlock();
            call.run(Clock::now() - call.queued);
            lock.lock();
        }
    }

    // Expires the calls at the front of the queue that waited past the limit.
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopping_ && (queue_.empty() || workers_.empty())) return;
            if (queue_.empty()) {
                queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                continue;
            }
            auto due = queue_.front().queued + limit_;
            if (Clock::now() < due) {
                queued_.wait_until(lock, due);
                continue;
            }
            Call call = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            call.expire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::vector<Worker*> idle_;  // the last to go idle at the back
    std::deque<Call> queue_;
    std::condition_variable queued_;  // the queue went from empty to not
    const std::chrono::milliseconds limit_;
    std::thread watch_;
    bool stopping_ = false;
};

class Connection;

// What the connections share: the I/O context, the listener, the call threads and
// the register of open connections (under mutex).
struct Host {
    Host(const ServiceLimits& l, RestDispatcher& d)
        : limits(l), dispatcher(d), calls(l.callThreads == 0 ? 1 : l.callThreads, l.callWait) {}

    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    void forget(Connection* c) {
        std::lock_guard lock(mutex);
        open.erase(c);
        if (open.empty()) allClosed.notify_all();
    }

    const ServiceLimits& limits;
    RestDispatcher& dispatcher;
    net::io_context ioc;
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer acceptRetry{acceptor.get_executor()};
    CallPool calls;
    std::vector<std::thread> ioThreads;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable allClosed;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
};

// One client connection. Its steps chain through the I/O context, on the connection's
// strand: wait for the first byte of a request (no thread held), read the request
// whole within its deadline, run the call on a call thread, write the answer (from
// the call thread), then keep alive or close. A call in progress is never cut short.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Host& host, tcp::socket&& socket) : host_(host), stream_(std::move(socket)) {}
    ~Connection() { host_.forget(this); }

    void start() {
        net::dispatch(stream_.get_executor(),
                      [self = shared_from_this()] { self->waitForRequest(); });
    }
    // Stopping: a connection waiting for (or reading) a request is closed now; one in a
    // call closes after its answer.
    void closeIfWaiting() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            if (!self->inCall_) self->close();
        });
    }

  private:
    void waitForRequest() {
        if (host_.stopping) return close();
        if (buffer_.size() > 0) return readRequest();  // the next request has come already
        stream_.expires_after(first_ ? host_.limits.readTimeout : host_.limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->close();  // idle too long, or gone
                                    self->buffer_.commit(n);
                                    self->readRequest();
                                });
    }

    // From its first byte, the whole request must arrive within the read timeout.
    void readRequest() {
        parser_.emplace();
        parser_->body_limit(host_.limits.maxBodyBytes);
        parser_->header_limit(static_cast<std::uint32_t>(host_.limits.maxHeaderBytes));
        stream_.expires_after(host_.limits.readTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            // Too large or malformed: a clear answer, then the connection closes.
            HttpResponse r;
            r.close = true;
            if (ec == http::error::body_limit) {
                r.status = 413;
                r.body = "Request body larger than " + std::to_string(host_.limits.maxBodyBytes) +
                         " bytes";
            } else if (ec == http::error::header_limit) {
                r.status = 431;
            } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != net::error::operation_aborted && ec != net::error::eof &&
                       ec != net::error::connection_reset && parser_->got_some()) {
                r.status = 400;
            } else {
                return close();
            }
            return answer(toBeast(r, 11, false));
        }

        // Hand the request to a call thread; the connection holds no thread meanwhile.
        auto& req = parser_->get();
        HttpRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        in.body = std::move(req.body());
        in.authorization = std::string(req[http::field::authorization]);
        in.pragma = std::string(req[http::field::pragma]);
        unsigned version = req.version();
        bool keepAlive = req.keep_alive();
        parser_.reset();
        {
            std::lock_guard lock(mutex_);
            inCall_ = true;
        }
        host_.calls.post(
            CallPool::Call{[self = shared_from_this(), in = std::move(in), version,
                            keepAlive](CallPool::Clock::duration waited) mutable {
                               // A client that waited and then gave up would send the call again.
                               if (waited > kCheckPeerAfter && self->peerHasClosed())
                                   return self->abandonCall();
                               HttpResponse out;
                               try {
                                   out = self->host_.dispatcher.handle(in);
                               } catch (const std::exception& e) {
                                   out.status = 500;
                                   out.contentType = "application/json";
                                   out.body = toJsonText(Json{{"error", e.what()}});
                               }
                               self->answerFromCall(toBeast(out, version, keepAlive));
                           },
                           [self = shared_from_this(), version] {
                               HttpResponse out;
                               out.status = 503;
                               out.contentType = "application/json";
                               out.body = toJsonText(Json{{"error", kCallWaitedTooLong}});
                               out.close = true;
                               self->answerFromCall(toBeast(out, version, false));
                           }});
    }

    // Whether the client has closed its end (a peek that reads end-of-stream).
    bool peerHasClosed() {
        char c;
        ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // On the call thread: the call is dropped unanswered, and its connection closed.
    void abandonCall() {
        {
            std::lock_guard lock(mutex_);
            inCall_ = false;
        }
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // On the call thread: write the answer at once when the socket takes it whole (as
    // it nearly always does) and start waiting for the next request, without a detour
    // through the I/O threads. A client slow to take its answer gets the rest written
    // asynchronously within the read timeout.
    void answerFromCall(http::response<http::string_body>&& res) {
        std::lock_guard lock(mutex_);
        res_ = std::move(res);
        if (host_.stopping) res_.keep_alive(false);
        serializer_.emplace(res_);
        beast::error_code ec;
        auto& socket = stream_.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);  // once per connection
        while (!ec && !serializer_->is_done()) http::write_some(socket, *serializer_, ec);
        if (ec == net::error::would_block) {
            stream_.expires_after(host_.limits.readTimeout);
            http::async_write(stream_, *serializer_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  {
                                      std::lock_guard lock(self->mutex_);
                                      self->inCall_ = false;
                                  }
                                  self->afterAnswer(ec);
                              });
            return;
        }
        afterAnswer(ec);
        inCall_ = false;
    }

    // Writes the answer (the client must take it within the read timeout), then keeps
    // the connection alive or closes it.
    void answer(http::response<http::string_body>&& res) {
        res_ = std::move(res);
        stream_.expires_after(host_.limits.readTimeout);
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->afterAnswer(ec);
        });
    }

    // Keeps the connection alive for its next request, or closes it.
    void afterAnswer(beast::error_code ec) {
        bool keepAlive = !ec && res_.keep_alive();
        serializer_.reset();
        res_ = {};
        if (!keepAlive) return close();
        first_ = false;
        waitForRequest();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Host& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    bool first_ = true;  // the connection's first request
    // A call thread has the connection (its request, then its answer). The call thread
    // works on the stream while holding mutex_; the strand's steps run when it is not.
    bool inCall_ = false;
    std::mutex mutex_;
};

void Host::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
        onAccept(ec, std::move(s));
    });
}

void Host::onAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors: try again shortly rather than spin; other errors concern
        // only the client that left.
        if (!outOfDescriptors(ec)) return accept();
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](beast::error_code e) {
            if (!e && !stopping) accept();
        });
        return;
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (open.size() < limits.maxConnections) {
            conn = std::make_shared<Connection>(*this, std::move(socket));
            open.emplace(conn.get(), conn);
        }
    }
    if (conn) {
        conn->start();
    } else {
        // Past the cap: say so at once and close, instead of leaving the client waiting.
        beast::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    accept();
}

}  // namespace

struct TServerContainer1::Impl : Host {
    using Host::Host;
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
      impl_(std::make_unique<Impl>(limits_, dispatcher_)) {
    raiseOpenFileLimit();
    startListening(port);
}

TServerContainer1::~TServerContainer1() {
    stop();
}

void TServerContainer1::startListening(unsigned short port) {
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
    if (ec) {
        impl_->calls.join();
        throw AppError("Não foi possível escutar na porta HTTP " + std::to_string(port) + ": " +
                       ec.message());
    }
    port_ = a.local_endpoint().port();

    impl_->work.emplace(impl_->ioc.get_executor());
    impl_->accept();
    size_t n = limits_.ioThreads ? limits_.ioThreads
                                 : std::max(1u, std::thread::hardware_concurrency() / 2);
    for (size_t i = 0; i < n; ++i) impl_->ioThreads.emplace_back([this] { impl_->ioc.run(); });
}

size_t TServerContainer1::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open.size();
}

void TServerContainer1::stop() {
    Impl& I = *impl_;
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(I.mutex);
        if (I.stopping.exchange(true)) return;
        for (auto& [raw, weak] : I.open)
            if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    net::post(I.acceptor.get_executor(), [&I] {
        beast::error_code ignored;
        I.acceptor.close(ignored);
        I.acceptRetry.cancel();
    });
    for (auto& c : live) c->closeIfWaiting();
    live.clear();
    {
        std::unique_lock lock(I.mutex);
        I.allClosed.wait(lock, [&] { return I.open.empty(); });
    }
    I.work.reset();
    for (auto& t : I.ioThreads) t.join();
    I.ioThreads.clear();
    I.calls.join();
}

}  // namespace tms
