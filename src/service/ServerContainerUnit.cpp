#include "service/ServerContainerUnit.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
#if defined(__linux__)
#include <poll.h>
#endif

#include <cerrno>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "data/datamodule_conexao.h"
#include "printing/datamodule_relatorio.h"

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

// How long a call thread that has just answered waits for the connection's next
// request before it leaves the connection to the I/O threads: an app that sends call
// after call has the next one run at once, without the hand-off from an I/O thread to a
// call thread (two thread wake-ups: about a tenth of a short read's time here).
constexpr auto kLingerMicros = std::chrono::microseconds(200);

constexpr const char* kCallWaitedTooLong =
    "Servidor ocupado: o pedido esperou demais e não foi executado. Tente de novo.";

// The answer to a client past the connection cap, written without waiting.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nServer: TovakMobileServer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
    "Conexões demais neste servidor; tente de novo";

// Takes the answer's body over rather than copying it.
http::response<http::string_body> toBeast(HttpResponse&& r, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.reason.empty()) res.reason(statusLineReason(r.reason));
    res.set(http::field::server, "TovakMobileServer");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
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

    // Whether calls wait for a thread.
    bool waiting() {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
    }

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

// A client turned away at the door: it gets its answer, then whatever it still sends is
// read and dropped until it closes or the deadline passes, so the answer is not lost
// to a reset (closing a socket with unread bytes resets it, and the client may then
// never see the answer).
class Refusal : public std::enable_shared_from_this<Refusal> {
  public:
    Refusal(tcp::socket&& socket, std::string_view answer, std::atomic<size_t>& count)
        : stream_(std::move(socket)), answer_(answer), count_(count) {
        ++count_;
    }
    ~Refusal() { --count_; }
    void start() {
        stream_.expires_after(std::chrono::seconds(5));
        net::async_write(stream_, net::buffer(answer_.data(), answer_.size()),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return;
                             beast::error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                             self->drain();
                         });
    }

  private:
    void drain() {
        stream_.async_read_some(net::buffer(sink_),
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (!ec) self->drain();
                                });
    }
    beast::tcp_stream stream_;
    std::string_view answer_;
    std::atomic<size_t>& count_;
    char sink_[512];
};

// An event stream: a comment at least this often; past this much unwritten, it closes.
constexpr auto kHeartbeat = std::chrono::seconds(10);
constexpr size_t kMaxQueuedStreamBytes = 1 << 20;

// Refusals being answered at most; past it a refused client is closed at once.
constexpr size_t kMaxRefusals = 256;

constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nServer: TovakMobileServer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 58\r\nConnection: close\r\n\r\n"
    "Este endereço não tem permissão para usar este servidor";

constexpr std::string_view kBusyAddress =
    "HTTP/1.1 503 Service Unavailable\r\nServer: TovakMobileServer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 56\r\nConnection: close\r\n\r\n"
    "Conexões demais a partir deste endereço; tente de novo";

// What the host needs of a connection: stopping asks it to close when it is not in a call.
class ConnectionBase {
  public:
    virtual ~ConnectionBase() = default;
    virtual void start() = 0;
    virtual void closeIfWaiting() = 0;
};

// One listening port: plain HTTP, or HTTPS when `tls` is set.
struct Listener {
    explicit Listener(net::io_context& ioc) : acceptor(net::make_strand(ioc)) {}
    tcp::acceptor acceptor;
    net::steady_timer retry{acceptor.get_executor()};
    net::ssl::context* tls = nullptr;
};

// What the connections share: the I/O context, the listeners, the call threads, the
// network guard and the register of open connections with their count per address
// (under mutex).
struct Host {
    Host(const ServiceLimits& l, RestDispatcher& d, NetworkGuard& g)
        : limits(l),
          dispatcher(d),
          guard(g),
          calls(l.callThreads == 0 ? 1 : l.callThreads, l.callWait) {}

    void accept(Listener& l);
    void onAccept(Listener& l, beast::error_code ec, tcp::socket socket);
    void refuse(tcp::socket&& socket, std::string_view answer, bool tls);
    void forget(ConnectionBase* c, const std::string& peer) {
        std::lock_guard lock(mutex);
        open.erase(c);
        auto it = perAddress.find(peer);
        if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
        if (open.empty()) allClosed.notify_all();
    }

    const ServiceLimits& limits;
    RestDispatcher& dispatcher;
    NetworkGuard& guard;
    std::atomic<size_t> refusals{0};  // before ioc: a refusal left in it counts itself out
    // The I/O threads each run a context of their own (the first is `ioc`), and the
    // connections are spread over them as they come: threads sharing one context woke
    // each other on every step of every call (two dozen futex calls a read). Declared
    // before `ioc`, so they outlive it: the accept waiting in `ioc` holds a socket bound
    // to one of them.
    std::vector<std::unique_ptr<net::io_context>> spread;
    net::io_context ioc;
    std::atomic<size_t> nextContext{0};
    net::io_context& connectionContext() {
        size_t k = nextContext++ % (spread.size() + 1);
        return k == 0 ? ioc : *spread[k - 1];
    }
    Listener plain{ioc};
    std::optional<Listener> secure;
    std::optional<net::ssl::context> tlsContext;
    CallPool calls;
    std::vector<std::thread> ioThreads;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> spreadWork;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable allClosed;
    std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> open;
    std::unordered_map<std::string, size_t> perAddress;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection, plain or TLS. Its steps chain through the I/O context, on the
// connection's strand: (TLS: the handshake, within the read timeout) wait for the first
// byte of a request (no thread held), read the request whole within its deadline, run
// the call on a call thread (or at once, when it cannot block), write the answer, then
// keep alive or close; a next request that comes within kLingerMicros of the answer is
// read and run by the same call thread. A call in progress is never cut short.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  public:
    Connection(Host& host, tcp::socket&& socket, std::string peer, net::ssl::context* tls)
        : host_(host), stream_(makeStream(std::move(socket), tls)), peer_(std::move(peer)) {}
    ~Connection() override { host_.forget(this, peer_); }

    void start() override {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (kTls)
                self->handshake();
            else
                self->waitForRequest();
        });
    }
    // Stopping: a connection waiting for (or reading) a request is closed now; one in a
    // call closes after its answer.
    void closeIfWaiting() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            if (!self->inCall_) self->close();
        });
    }

  private:
    static Stream makeStream(tcp::socket&& socket, net::ssl::context* tls) {
        if constexpr (kTls)
            return Stream(std::move(socket), *tls);
        else
            return Stream(std::move(socket));
    }
    auto& lowest() { return beast::get_lowest_layer(stream_); }

    // A client that does not complete the handshake in time, or sends anything but a
    // TLS 1.2 or later hello, is closed; other connections do not notice.
    void handshake() {
        lowest().expires_after(host_.limits.readTimeout);
        stream_.async_handshake(net::ssl::stream_base::server,
                                [self = this->shared_from_this()](beast::error_code ec) {
                                    if (ec) return self->close();
                                    self->waitForRequest();
                                });
    }

    void waitForRequest() {
        if (host_.stopping) return close();
        if (buffer_.size() > 0) return readRequest();  // the next request has come already
        lowest().expires_after(first_ ? host_.limits.readTimeout : host_.limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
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
        lowest().expires_after(host_.limits.readTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            // Too large or malformed: a clear answer, then the connection closes.
            HttpResponse r;
            r.close = true;
            if (ec == http::error::body_limit) {
                r.status = 413;
                r.body = "Corpo da requisição maior que " +
                         std::to_string(host_.limits.maxBodyBytes) + " bytes";
            } else if (ec == http::error::header_limit) {
                r.status = 431;
            } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != net::error::operation_aborted && ec != net::error::eof &&
                       ec != net::error::connection_reset && parser_->got_some()) {
                r.status = 400;
            } else {
                return close();
            }
            return answer(toBeast(std::move(r), 11, false));
        }

        Request next = requestOf(parser_->get());
        parser_.reset();
        {
            std::lock_guard lock(mutex_);
            inCall_ = true;
        }
        // What never blocks is answered here, saving the hand-off (two thread wake-ups)
        // that dominates such a call.
        if (host_.dispatcher.answersAtOnce(next.in)) return call(next, false);
        // Otherwise a call thread takes it; the connection holds no thread meanwhile.
        const unsigned version = next.version;
        host_.calls.post(
            CallPool::Call{[self = this->shared_from_this(),
                            next = std::move(next)](CallPool::Clock::duration waited) {
                               // A client that waited and then gave up would send the call again.
                               if (waited > kCheckPeerAfter && self->peerHasClosed())
                                   return self->abandonCall();
                               self->call(next, true);
                               while (auto more = self->takeLingered()) self->call(*more, true);
                           },
                           [self = this->shared_from_this(), version] {
                               HttpResponse out;
                               out.status = 503;
                               out.contentType = "application/json";
                               out.body = toJsonText(Json{{"error", kCallWaitedTooLong}});
                               out.close = true;
                               self->answerFromCall(toBeast(std::move(out), version, false));
                           }});
    }

    // A request as the calls take it, with what its answer needs of the HTTP exchange.
    struct Request {
        HttpRequest in;
        unsigned version = 11;
        bool keepAlive = true;
    };
    Request requestOf(http::request<http::string_body>& req) const {
        Request r;
        r.version = req.version();
        r.keepAlive = req.keep_alive();
        r.in.method = std::string(req.method_string());
        r.in.target = std::string(req.target());
        r.in.body = std::move(req.body());
        r.in.authorization = std::string(req[http::field::authorization]);
        r.in.pragma = std::string(req[http::field::pragma]);
        r.in.lastEventId = std::string(req["Last-Event-ID"]);
        r.in.peer = peer_;
        return r;
    }

    // On a call thread (onCallThread), or on the strand for what answers at once: runs
    // the call and answers it.
    void call(const Request& r, bool onCallThread) {
        HttpResponse out;
        try {
            out = host_.dispatcher.handle(r.in);
        } catch (const std::exception& e) {
            out.status = 500;
            out.contentType = "application/json";
            out.body = toJsonText(Json{{"error", e.what()}});
        }
        if (out.stream) return startStream(out);
        answerFromCall(toBeast(std::move(out), r.version, r.keepAlive), onCallThread);
    }

    // The request read while the call thread lingered, once (the connection stays in
    // the call then).
    std::optional<Request> takeLingered() {
        std::lock_guard lock(mutex_);
        return std::exchange(lingered_, std::nullopt);
    }

    // On the call thread, its answer written whole, with mutex_ held: waits up to
    // kLingerMicros for the connection's next request, and takes it when it has come
    // whole. Nothing is taken while other calls wait for a thread, or when the bytes
    // are not a whole request (the I/O threads read on from them, and answer what is
    // wrong with it).
    bool linger() {
#if defined(__linux__)
        if (host_.stopping || host_.calls.waiting()) return false;
        auto& socket = stream_.socket();
        if (buffer_.size() == 0) {
            pollfd p{socket.native_handle(), POLLIN, 0};
            const timespec wait{0, std::chrono::nanoseconds(kLingerMicros).count()};
            if (::ppoll(&p, 1, &wait, nullptr) != 1) return false;
            beast::error_code ec;
            size_t n = socket.read_some(buffer_.prepare(kFirstReadBytes * 4), ec);
            if (ec) return false;  // the I/O threads see it again (the end, an error)
            buffer_.commit(n);
        }
        http::request_parser<http::string_body> parser;
        parser.body_limit(host_.limits.maxBodyBytes);
        parser.header_limit(static_cast<std::uint32_t>(host_.limits.maxHeaderBytes));
        parser.eager(true);
        beast::error_code ec;
        size_t used = parser.put(buffer_.data(), ec);
        if (ec || !parser.is_done()) return false;
        buffer_.consume(used);
        lingered_ = requestOf(parser.get());
        return true;
#else
        return false;
#endif
    }

    // On the call thread: the connection becomes an event stream. Its head goes out,
    // then whatever the stream is given (written on the strand, in order); a comment
    // every kHeartbeat keeps proxies and dead-connection detection honest. It ends
    // when the client goes, when a write is not taken within the read timeout, when
    // too much waits unwritten (the screen resumes from its last event), or after
    // streamSeconds (the screen reconnects, presenting its key again).
    void startStream(const HttpResponse& out) {
        sink_ = std::make_shared<Sink>(this->weak_from_this());
        {
            std::lock_guard lock(mutex_);
            inCall_ = false;
            streaming_ = true;
            queued_ =
                "HTTP/1.1 200 OK\r\nServer: TovakMobileServer\r\nContent-Type: " + out.contentType +
                "\r\nCache-Control: no-store\r\nX-Accel-Buffering: no\r\n"
                "Transfer-Encoding: chunked\r\n\r\n";
        }
        out.stream(sink_);
        const auto lifetime = std::chrono::seconds(std::max(1, out.streamSeconds));
        net::post(stream_.get_executor(), [self = this->shared_from_this(), lifetime] {
            if (self->host_.stopping) return self->close();
            self->lowest().expires_never();
            self->streamEnds_ = std::chrono::steady_clock::now() + lifetime;
            self->heartbeat();
            self->watchPeer();
            self->writeQueued();
        });
    }

    // Stream side: what the screens give, framed as one chunk.
    void pushChunk(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!streaming_ || closed_) return;
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        queued_ += size;
        queued_ += text;
        queued_ += "\r\n";
        if (queued_.size() > kMaxQueuedStreamBytes) {
            // The client does not take what it is sent: it resumes from its last event.
            closed_ = true;
            net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
            return;
        }
        if (!writing_)
            net::post(stream_.get_executor(),
                      [self = this->shared_from_this()] { self->writeQueued(); });
    }

    // On the strand: writes everything queued, then looks again.
    void writeQueued() {
        {
            std::lock_guard lock(mutex_);
            if (writing_ || closed_ || queued_.empty()) return;
            writing_ = true;
            writingSince_ = std::chrono::steady_clock::now();
            writeBuf_ = std::move(queued_);
            queued_ = std::string();
        }
        lowest().expires_never();
        net::async_write(stream_, net::buffer(writeBuf_),
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             {
                                 std::lock_guard lock(self->mutex_);
                                 self->writing_ = false;
                                 // An idle stream keeps no buffer (a screen's first
                                 // answer holds every open ticket).
                                 self->writeBuf_ = std::string();
                             }
                             if (ec) return self->close();
                             self->writeQueued();
                         });
    }

    // On the strand, every kHeartbeat: a comment, and the checks of the stream's limits.
    void heartbeat() {
        auto now = std::chrono::steady_clock::now();
        bool stuck;
        {
            std::lock_guard lock(mutex_);
            stuck = writing_ && now - writingSince_ > host_.limits.readTimeout;
        }
        if (stuck || now >= streamEnds_ || host_.stopping) return endStream();
        // A comment for proxies, and the server's clock for the page, which takes a
        // silent stream for a dead one.
        pushChunk(":\n\nevent: relogio\ndata: {\"agora\":" + std::to_string(nowMs()) + "}\n\n");
        timer_.expires_after(
            std::min<std::chrono::steady_clock::duration>(kHeartbeat, streamEnds_ - now));
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->heartbeat();
        });
    }

    // On the strand: the last chunk, then the connection closes.
    void endStream() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            if (writing_) return close();
            writing_ = true;
            writeBuf_ = queued_ + "0\r\n\r\n";
            queued_.clear();
        }
        lowest().expires_after(std::chrono::seconds(5));
        net::async_write(
            stream_, net::buffer(writeBuf_),
            [self = this->shared_from_this()](beast::error_code, size_t) { self->close(); });
    }

    // On the strand: a stream's client sends nothing more; its end (or an error) ends it.
    void watchPeer() {
        lowest().expires_never();
        stream_.async_read_some(net::buffer(peerByte_, sizeof peerByte_),
                                [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) return self->close();
                                    self->watchPeer();
                                });
    }

    // What a live page holds of a streaming connection: weakly, so a closed one goes.
    class Sink : public EventStream {
      public:
        explicit Sink(std::weak_ptr<Connection> c) : c_(std::move(c)) {}
        void push(std::shared_ptr<const std::string> text) override {
            if (auto c = c_.lock()) c->pushChunk(*text);
        }

      private:
        std::weak_ptr<Connection> c_;
    };

    // Whether the client has closed its end (a peek that reads end-of-stream).
    bool peerHasClosed() {
        char c;
        ssize_t n = ::recv(lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // On the call thread: the call is dropped unanswered, and its connection closed.
    void abandonCall() {
        {
            std::lock_guard lock(mutex_);
            inCall_ = false;
        }
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

    // On a call thread, or on the strand for a call that cannot block. Plain: write the
    // answer at once when the socket takes it whole (as it nearly always does) and start
    // waiting for the next request, without a detour through the I/O threads (a call
    // thread lingers for it a moment first, and takes it when it comes); a client
    // slow to take its answer gets the rest written asynchronously within the read
    // timeout. TLS: the write goes through the strand (the TLS engine does not resume a
    // write cut short by a full socket).
    void answerFromCall(http::response<http::string_body>&& res, bool onCallThread = false) {
        std::lock_guard lock(mutex_);
        res_ = std::move(res);
        if (host_.stopping) res_.keep_alive(false);
        serializer_.emplace(res_);
        beast::error_code ec;
        if constexpr (!kTls) {
            auto& socket = stream_.socket();
            if (!socket.non_blocking()) socket.non_blocking(true, ec);  // once per connection
            while (!ec && !serializer_->is_done()) http::write_some(socket, *serializer_, ec);
            if (!ec && onCallThread && res_.keep_alive() && linger()) {
                first_ = false;
                return;  // inCall_ stays: the call thread runs the next request now
            }
            if (ec != net::error::would_block) {
                afterAnswer(ec);
                inCall_ = false;
                return;
            }
        }
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->lowest().expires_after(self->host_.limits.readTimeout);
            http::async_write(self->stream_, *self->serializer_,
                              [self](beast::error_code ec, size_t) {
                                  {
                                      std::lock_guard lock(self->mutex_);
                                      self->inCall_ = false;
                                  }
                                  self->afterAnswer(ec);
                              });
        });
    }

    // Writes the answer (the client must take it within the read timeout), then keeps
    // the connection alive or closes it.
    void answer(http::response<http::string_body>&& res) {
        res_ = std::move(res);
        lowest().expires_after(host_.limits.readTimeout);
        http::async_write(stream_, res_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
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

    // TLS: no close_notify is waited for; the answers carry their length, so a client
    // cannot take a cut connection for a whole answer.
    void close() {
        beast::error_code ignored;
        timer_.cancel();
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Host& host_;
    Stream stream_;
    std::string peer_;  // the client's address (clientAddressText)
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    bool first_ = true;                // the connection's first request
    std::optional<Request> lingered_;  // under mutex_
    // A call thread has the connection (its request, then its answer). The call thread
    // works on the stream while holding mutex_; the strand's steps run when it is not.
    bool inCall_ = false;
    std::mutex mutex_;
    // An event stream (under mutex_ but for what the strand alone touches).
    bool streaming_ = false, writing_ = false, closed_ = false;
    std::string queued_, writeBuf_;
    std::chrono::steady_clock::time_point writingSince_, streamEnds_;
    net::steady_timer timer_{stream_.get_executor()};
    std::shared_ptr<Sink> sink_;
    char peerByte_[64];
};

void Host::accept(Listener& l) {
    l.acceptor.async_accept(
        net::make_strand(connectionContext()),
        [this, &l](beast::error_code ec, tcp::socket s) { onAccept(l, ec, std::move(s)); });
}

void Host::refuse(tcp::socket&& socket, std::string_view answer, bool tls) {
    // On the HTTPS port there is no HTTP answer before a handshake: the client is closed.
    if (!tls && refusals < kMaxRefusals)
        return std::make_shared<Refusal>(std::move(socket), answer, refusals)->start();
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    if (!tls) socket.write_some(net::buffer(answer.data(), answer.size()), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void Host::onAccept(Listener& l, beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors: try again shortly rather than spin; other errors concern
        // only the client that left.
        if (!outOfDescriptors(ec)) return accept(l);
        l.retry.expires_after(std::chrono::milliseconds(100));
        l.retry.async_wait([this, &l](beast::error_code e) {
            if (!e && !stopping) accept(l);
        });
        return;
    }
    bool tls = l.tls != nullptr;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        socket.close(ec);
        return accept(l);
    }
    // The allow-list as the settings say now: an edit takes effect without a restart.
    if (!guard.admit(remote.address())) {
        refuse(std::move(socket), kForbidden, tls);
        return accept(l);
    }
    std::string peer = clientAddressText(remote.address());
    std::shared_ptr<ConnectionBase> conn;
    std::string_view refusal = kBusy;
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        size_t& mine = perAddress[peer];
        if (open.size() >= limits.maxConnections) {
            if (mine == 0) perAddress.erase(peer);
        } else if (mine >= limits.maxConnectionsPerAddress) {
            refusal = kBusyAddress;
        } else {
            ++mine;
            if (tls)
                conn =
                    std::make_shared<Connection<TlsStream>>(*this, std::move(socket), peer, l.tls);
            else
                conn = std::make_shared<Connection<PlainStream>>(*this, std::move(socket), peer,
                                                                 nullptr);
            open.emplace(conn.get(), conn);
        }
    }
    if (conn)
        conn->start();
    else
        // Past the cap or this address's share: say so at once and close, instead of
        // leaving the client waiting.
        refuse(std::move(socket), refusal, tls);
    accept(l);
}

}  // namespace

struct TServerContainer1::Impl : Host {
    using Host::Host;
};

namespace {

// TLS 1.2 or later, with the certificate and key of the settings. Throws AppError
// naming the file that cannot be used.
void setUpTls(net::ssl::context& ctx, const std::filesystem::path& certificate,
              const std::filesystem::path& key) {
    ctx.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                    net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx.use_certificate_chain_file(certificate.string(), ec);
    if (ec)
        throw AppError("Não foi possível usar o certificado HTTPS " + certificate.string() + ": " +
                       ec.message());
    ctx.use_private_key_file(key.string(), net::ssl::context::pem, ec);
    if (ec)
        throw AppError("Não foi possível usar a chave privada HTTPS " + key.string() + ": " +
                       ec.message());
}

}  // namespace

TServerContainer1::TServerContainer1(ServiceModules& modules, ServiceLimits limits)
    : TServerContainer1(
          modules,
          static_cast<unsigned short>(modules.dtmConexao.config().ServidorMobile().Porta()), limits,
          [&modules]() -> std::optional<unsigned short> {
              int32_t p = modules.dtmConexao.config().ServidorMobile().PortaHTTPS();
              if (p <= 0) return std::nullopt;
              return static_cast<unsigned short>(p);
          }()) {}

TServerContainer1::TServerContainer1(ServiceModules& modules, unsigned short port,
                                     ServiceLimits limits, std::optional<unsigned short> httpsPort)
    : modules_(modules),
      limits_(limits),
      guard_([&modules] { return modules.dtmConexao.config().ServidorMobile().RedesPermitidas(); },
             [&modules](const std::string& line) { modules.dtmConexao.GravarLog(line); }),
      dispatcher_(
          modules, sessions_,
          [&modules] {
              auto& s = modules.dtmConexao.config().ServidorMobile();
              return Credentials{s.Usuario(), s.Senha()};
          },
          &guard_),
      impl_(std::make_unique<Impl>(limits_, dispatcher_, guard_)) {
    raiseOpenFileLimit();
    // Bills waiting for a printer or a silent spooler hold at most a quarter of the
    // call threads; the rest stay for orders and reads.
    if (modules.dtmRelatorio)
        modules.dtmRelatorio->setBillLimit(std::max<size_t>(1, limits_.callThreads / 4));
    if (httpsPort) {
        auto& s = modules.dtmConexao.config().ServidorMobile();
        try {
            impl_->tlsContext.emplace(net::ssl::context::tls_server);
            setUpTls(*impl_->tlsContext, s.Certificado(), s.ChavePrivada());
        } catch (const std::exception& e) {
            // Shown where the start failure is shown, and kept in the log as well.
            modules.dtmConexao.GravarLog(e.what());
            impl_->calls.join();
            throw;
        }
        impl_->secure.emplace(impl_->ioc);
        impl_->secure->tls = &*impl_->tlsContext;
    }
    startListening(port, httpsPort.value_or(0));
}

TServerContainer1::~TServerContainer1() {
    stop();
}

namespace {

// Opens the acceptor on every local address: IPv6 with IPv4 mapped where the machine
// has IPv6. Returns the port it listens on.
unsigned short listenOn(tcp::acceptor& a, unsigned short port, const char* what) {
    beast::error_code ec;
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
        throw AppError(std::string("Não foi possível escutar na porta ") + what + " " +
                       std::to_string(port) + ": " + ec.message());
    return a.local_endpoint().port();
}

}  // namespace

void TServerContainer1::startListening(unsigned short port, unsigned short httpsPort) {
    try {
        port_ = listenOn(impl_->plain.acceptor, port, "HTTP");
        if (impl_->secure) httpsPort_ = listenOn(impl_->secure->acceptor, httpsPort, "HTTPS");
    } catch (...) {
        impl_->calls.join();
        throw;
    }

    size_t n = limits_.ioThreads ? limits_.ioThreads
                                 : std::max(1u, std::thread::hardware_concurrency() / 2);
    impl_->work.emplace(impl_->ioc.get_executor());
    for (size_t i = 1; i < n; ++i) {
        impl_->spread.push_back(std::make_unique<net::io_context>());
        impl_->spreadWork.push_back(net::make_work_guard(*impl_->spread.back()));
    }
    impl_->accept(impl_->plain);
    if (impl_->secure) impl_->accept(*impl_->secure);
    impl_->ioThreads.emplace_back([this] { impl_->ioc.run(); });
    for (auto& c : impl_->spread) impl_->ioThreads.emplace_back([&c] { c->run(); });
}

size_t TServerContainer1::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open.size();
}

void TServerContainer1::stop() {
    Impl& I = *impl_;
    std::vector<std::shared_ptr<ConnectionBase>> live;
    {
        std::lock_guard lock(I.mutex);
        if (I.stopping.exchange(true)) return;
        for (auto& [raw, weak] : I.open)
            if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    for (Listener* l : {&I.plain, I.secure ? &*I.secure : nullptr}) {
        if (!l) continue;
        net::post(l->acceptor.get_executor(), [l] {
            beast::error_code ignored;
            l->acceptor.close(ignored);
            l->retry.cancel();
        });
    }
    for (auto& c : live) c->closeIfWaiting();
    live.clear();
    {
        std::unique_lock lock(I.mutex);
        I.allClosed.wait(lock, [&] { return I.open.empty(); });
    }
    I.work.reset();
    I.spreadWork.clear();
    // Left are at most the refusals still draining: not waited for.
    I.ioc.stop();
    for (auto& c : I.spread) c->stop();
    for (auto& t : I.ioThreads) t.join();
    I.ioThreads.clear();
    I.calls.join();
    modules_.dtmConexao.GravarLog(
        "Serviço parado (HTTP na porta " + std::to_string(port_) +
        (httpsPort_ ? ", HTTPS na porta " + std::to_string(httpsPort_) : std::string()) + ")");
}

}  // namespace tms
