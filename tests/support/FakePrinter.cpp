/*
 * Accepts connections one at a time on a thread of its own and queues what each sent as one job,
 * which takeJob hands out oldest first. mutex_ guards only jobs_; listener_ and port_ change only
 * while serve is not running, before the thread starts or after it is joined. Queued jobs survive
 * switching off and on.
 */
#include "support/FakePrinter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tms::test {

FakePrinter::FakePrinter() {
    listen(0);
}

void FakePrinter::listen(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // Lets switchOn bind the same port again while old connections linger in TIME_WAIT.
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("fake printer: cannot listen on 127.0.0.1");
    }
    // Port 0 makes the system choose one; keeping the number lets switchOn reuse it, so uri()
    // stays valid.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakePrinter::~FakePrinter() {
    switchOff();
}

void FakePrinter::switchOff() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    // Joining before the close keeps the descriptor number from being reused while serve may still
    // use it. A job being received is read to its end first, so this waits for its sender to
    // close.
    thread_.join();
    ::close(listener_);
    listener_ = -1;
}

void FakePrinter::switchOn() {
    if (listener_ < 0) listen(port_);
}

void FakePrinter::serve() {
    for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        QByteArray job;
        char buf[65536];
        for (ssize_t got; (got = ::read(c, buf, sizeof buf)) > 0;)
            job.append(buf, static_cast<qsizetype>(got));
        ::close(c);
        if (job.isEmpty()) continue;  // a probe without a job
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        arrived_.notify_all();
    }
}

std::optional<QByteArray> FakePrinter::takeJob(int seconds) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !jobs_.empty(); }))
        return std::nullopt;
    QByteArray job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void FakePrinter::clear() {
    std::lock_guard lock(mutex_);
    jobs_.clear();
}

RawQueue::RawQueue(std::string name, const std::string& uri) : name_(std::move(name)) {
    // The shell gets both values in single quotes, so neither may contain one. -E after -p enables
    // the queue and makes it accept jobs.
    std::string cmd = "lpadmin -p '" + name_ + "' -E -v '" + uri + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot create queue " + name_);
}

RawQueue::~RawQueue() {
    std::string cmd = "lpadmin -x '" + name_ + "' 2>&1";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot delete queue %s\n", name_.c_str());
}

}  // namespace tms::test
