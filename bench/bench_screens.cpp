// The kitchen screens under load, against a running server:
//   latency PORT KEY STREAMS ORDERS FIRST_TABLE: opens STREAMS event streams of station
//     Cozinha, posts ORDERS orders one after another (printer 1) and measures, for each
//     order and each stream, the time from the order's answer to its ticket event on
//     that stream (0 when the event came first); prints p50, p99 and the worst.
//   hold PORT KEY STREAMS: opens STREAMS streams and reads them until killed (for the
//     orders/s runs of bench/run.sh); prints "ready" once all are connected.
//   memory PORT KEY STREAMS PID: the server's resident memory before and after
//     STREAMS idle streams connected; prints the cost per stream.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char* kAuth = "Basic VG92YWtNb2JpbGU6Unc3cEx4Mk5jWnE0VmJUczlL";  // the default credentials

// Pending reads hold a reference to their Stream, so it must not move; Streams therefore keeps
// each one behind a unique_ptr.
struct Stream {
    explicit Stream(net::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    // Everything received and not yet discarded, HTTP headers included. Events are searched here
    // rather than in buf, because one may arrive split over several reads.
    std::string data;
    // Offset in data from which the next ticket search starts; tickets before it are already
    // recorded.
    size_t scanned = 0;
    bool connected = false;
    char buf[8192];
};

// Streams read on one I/O thread; the arrival time of each table's ticket per stream.
class Streams {
  public:
    // Connects and sends each request with blocking calls, then queues a first read. The thread
    // starts last because run() returns at once when nothing is pending, and because streams_ is
    // then no longer changed.
    Streams(unsigned short port, const std::string& key, int count) {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<Stream>(ioc_);
            s->socket.connect({net::ip::make_address("127.0.0.1"), port});
            std::string req = "GET /telas/Cozinha/eventos?chave=" + key +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
            net::write(s->socket, net::buffer(req));
            read(*s);
            streams_.push_back(std::move(s));
        }
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // The thread must be joined before the members go, since its handlers use the streams, the
    // mutex and the map.
    ~Streams() {
        ioc_.stop();
        thread_.join();
    }
    size_t connected() {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(connected_);
    }
    // The arrival times of the table's ticket, one per stream that has it.
    std::vector<Clock::time_point> arrivals(int mesa) {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can use it while events keep arriving.
        // Asking for a table not seen yet yields an empty vector.
        return seen_[mesa];
    }

  private:
    // Each handler queues the next read when it finishes, so a stream has one read pending at a
    // time and buf can be reused. The lock protects connected_ and seen_, which the main thread
    // also reads.
    void read(Stream& s) {
        s.socket.async_read_some(net::buffer(s.buf), [this, &s](boost::system::error_code ec,
                                                                size_t n) {
            // An error or a closed connection ends the reading of this stream alone; the others go
            // on.
            if (ec) return;
            // Taken before parsing and before waiting for the lock, so neither adds to the
            // latency. Tickets arriving in one read share this time.
            auto now = Clock::now();
            s.data.append(s.buf, n);
            std::lock_guard lock(mutex_);
            if (!s.connected && s.data.find("event: inicio") != std::string::npos) {
                s.connected = true;
                ++connected_;
            }
            for (size_t at = s.data.find("event: ticket\ndata: ", s.scanned);
                 at != std::string::npos; at = s.data.find("event: ticket\ndata: ", s.scanned)) {
                size_t m = s.data.find("\"mesa\":", at);
                // The line is still incomplete, so scanned stays put and the next read tries the
                // same event again. Without the wait for the line end, table 120 could be read as
                // 12.
                if (m == std::string::npos || s.data.find('\n', m) == std::string::npos) break;
                // The 7 skips the characters of "mesa": with its quotes and colon, so atoi starts
                // at the number.
                seen_[std::atoi(s.data.c_str() + m + 7)].push_back(now);
                // Lies beyond this event's heading, so the next search cannot count it twice.
                s.scanned = m;
            }
            // Keep what may hold an event cut in two.
            if (s.data.size() > 65536 && s.scanned > 32768) {
                s.data.erase(0, s.scanned);
                // The offset counts from the start of data, so it must return to 0 once the
                // scanned part is cut off.
                s.scanned = 0;
            }
            read(s);
        });
    }

    // Declared before the streams so that it is destroyed after their sockets, which depend on it.
    net::io_context ioc_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::thread thread_;
    std::mutex mutex_;
    int connected_ = 0;
    // Arrival times by table number. A table ordered twice would mix both orders' times, so each
    // order needs a table of its own.
    std::map<int, std::vector<Clock::time_point>> seen_;
};

std::string order(int mesa) {
    // The table number also serves as the account id: order(700) begins with
    // "idconta":700,"mesa":700.
    return R"({"idconta":)" + std::to_string(mesa) + R"(,"mesa":)" + std::to_string(mesa) +
           R"(,"garcom":{"id":1,"nome":"ANA","idfuncionario":101},"hrabertura":"2026-12-12T20:00:00",)"
           R"("responsavel":"BENCH","itens":[{"idproduto":401,"nomeproduto":"FILE A PARMEGIANA",)"
           R"("quantidade":1,"unidade":"UN","valorunitario":58.9,"impressora":1,"novo":true,)"
           R"("adicionais":[]}]})";
}

// Posts an order on a kept-alive connection; returns once its answer is read whole.
void post(tcp::socket& s, int mesa) {
    std::string body = order(mesa);
    std::string req =
        "POST /datasnap/rest/TTovakMobileServer/Comanda HTTP/1.1\r\nHost: x\r\n"
        "Authorization: " +
        std::string(kAuth) +
        "\r\nContent-Type: text/plain;charset=UTF-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    net::write(s, net::buffer(req));
    std::string got;
    char buf[4096];
    for (;;) {
        size_t n = s.read_some(net::buffer(buf));
        got.append(buf, n);
        size_t head = got.find("\r\n\r\n");
        // The headers may arrive in pieces, so nothing is judged before the blank line that ends
        // them.
        if (head == std::string::npos) continue;
        size_t len = got.find("Content-Length: ");
        if (len == std::string::npos) break;
        size_t size = std::stoul(got.substr(len + 16));
        // The 4 is the length of that blank line's marker. With headers ending at offset 150 and a
        // body of 17 bytes, the answer is whole at 171 bytes. Reading it whole leaves the
        // connection ready for the next order.
        if (got.size() >= head + 4 + size) break;
    }
    // Any other answer ends the whole run, so no latency is computed from a refused order.
    if (got.find("{\"result\":[true]}") == std::string::npos) {
        std::fprintf(stderr, "order %d failed: %s\n", mesa, got.c_str());
        std::exit(1);
    }
}

bool waitConnected(Streams& s, size_t count) {
    // Polls up to 600 times at 50 ms, about 30 seconds, before giving up.
    for (int i = 0; i < 600 && s.connected() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return s.connected() == count;
}

// Reads the resident size in kB from Linux's /proc; returns -1 when the process or the entry is
// not found.
long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_screens latency|hold|memory PORT KEY STREAMS ...\n");
        return 2;
    }
    std::string mode = argv[1];
    auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    std::string key = argv[3];
    int count = std::atoi(argv[4]);
    if (mode == "hold") {
        Streams s(port, key, count);
        if (!waitConnected(s, static_cast<size_t>(count))) return 1;
        std::printf("ready\n");
        // Output to a pipe or file is buffered, so without the flush a waiting script would not
        // see the line while this process stays alive.
        std::fflush(stdout);
        // The reading goes on in the Streams thread; this loop only keeps the process alive until
        // it is killed.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (mode == "memory" && argc >= 6) {
        int pid = std::atoi(argv[5]);
        // Must be read before the streams are opened, as it is the base of the difference.
        long before = residentKb(pid);
        Streams s(port, key, count);
        if (!waitConnected(s, static_cast<size_t>(count))) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long after = residentKb(pid);
        // A growth from 50000 kB to 58000 kB over 100 streams prints 80.0 kB per stream.
        std::printf(
            "idle streams: %d, server resident memory %ld kB -> %ld kB: %.1f kB per stream\n",
            count, before, after, static_cast<double>(after - before) / count);
        return 0;
    }
    if (mode == "latency" && argc >= 7) {
        int orders = std::atoi(argv[5]), first = std::atoi(argv[6]);
        Streams s(port, key, count);
        // All streams must be connected before the first order, or its ticket could be missed on
        // some of them.
        if (!waitConnected(s, static_cast<size_t>(count))) return 1;
        // Used for blocking calls alone, so it is never run and stays apart from the streams'
        // thread.
        net::io_context ioc;
        tcp::socket app(ioc);
        app.connect({net::ip::make_address("127.0.0.1"), port});
        std::vector<double> ms, fromSent;
        int early = 0;
        for (int i = 0; i < orders; ++i) {
            int mesa = first + i;
            auto sent = Clock::now();
            post(app, mesa);
            auto answered = Clock::now();
            std::vector<Clock::time_point> got;
            // Waits at least 0.4 s in all for the ticket to reach every stream. The arrival times
            // come from the reading thread, so the 200 us steps do not coarsen the results.
            for (int w = 0; w < 2000; ++w) {
                got = s.arrivals(mesa);
                if (got.size() >= static_cast<size_t>(count)) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (got.size() < static_cast<size_t>(count)) {
                std::fprintf(stderr, "table %d reached %zu of %d streams\n", mesa, got.size(),
                             count);
                return 1;
            }
            // With the order sent at 0 ms and answered at 5 ms, an event at 7 ms counts as 7 from
            // sending and 2 from the answer; one at 4 ms counts as 4 and 0, and as early.
            for (auto t : got) {
                fromSent.push_back(std::chrono::duration<double, std::milli>(t - sent).count());
                if (t <= answered) ++early;
                ms.push_back(t <= answered
                                 ? 0.0
                                 : std::chrono::duration<double, std::milli>(t - answered).count());
            }
        }
        std::sort(ms.begin(), ms.end());
        std::sort(fromSent.begin(), fromSent.end());
        auto at = [](const std::vector<double>& v, double q) {
            // Takes the element at q times the size, held within the vector: for 1000 samples p99
            // is element 990.
            return v[std::min(v.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(v.size())))];
        };
        std::printf(
            "order answer -> ticket event, %d streams x %d orders: p50 %.2f ms, p99 %.2f ms, "
            "worst %.2f ms (%d of %zu events came before the answer: 0)\n",
            count, orders, at(ms, 0.5), at(ms, 0.99), ms.back(), early, ms.size());
        std::printf("order sent -> ticket event: p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n",
                    at(fromSent, 0.5), at(fromSent, 0.99), fromSent.back());
        return 0;
    }
    // Reached by an unknown mode, and by memory or latency without their extra arguments.
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
