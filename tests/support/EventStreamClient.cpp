/*
 * Sends one GET with blocking calls, then gathers the answer through asynchronous reads that run
 * only while a waiting method drives ioc_ in short slices. Received bytes go to raw_, and unframe
 * moves the head and each complete chunk from there into head_ and body_. No thread works in the
 * background, so both change only during waitFor, waitForEnd or close.
 */
#include "support/EventStreamClient.h"

#include <chrono>

namespace tms::test {

EventStreamClient::EventStreamClient(unsigned short port, const std::string& target,
                                     const std::string& headers) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + headers +
                      "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(req));
}

void EventStreamClient::readSome(int milliseconds) {
    if (ended_) return;
    // At most one read is pending: one that outlives its time slice stays queued, and the next
    // call goes on waiting for it instead of starting a second into buf_.
    if (!reading_) {
        reading_ = true;
        socket_.async_read_some(boost::asio::buffer(buf_),
                                [this](boost::system::error_code ec, size_t n) {
                                    reading_ = false;
                                    if (ec) {
                                        ended_ = true;
                                        return;
                                    }
                                    raw_.append(buf_, n);
                                    unframe();
                                });
    }
    // run_for leaves the context stopped once it has no work left; without restart the next run
    // would return at once.
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(milliseconds));
}

void EventStreamClient::unframe() {
    if (head_.empty()) {
        size_t end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head_ = raw_.substr(0, end + 4);
        raw_.erase(0, end + 4);
        // An answer that is not a stream (403, 404...): its body as it is.
        if (head_.find("chunked") == std::string::npos) {
            body_ += raw_;
            raw_.clear();
            return;
        }
    }
    if (head_.find("chunked") == std::string::npos) {
        body_ += raw_;
        raw_.clear();
        return;
    }
    // Takes whole chunks only; a partial one stays in raw_ until more bytes come. For
    // "5\r\nhello\r\n" line is 1 and size 5, so 1+2+5+2 = 10 bytes must be there.
    for (;;) {
        size_t line = raw_.find("\r\n");
        if (line == std::string::npos) return;
        size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        if (raw_.size() < line + 2 + size + 2) return;
        body_ += raw_.substr(line + 2, size);
        raw_.erase(0, line + 2 + size + 2);
        if (size == 0) lastChunk_ = true;
    }
}

bool EventStreamClient::waitFor(const std::function<bool(const std::string&)>& done, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done(body_)) {
        if (ended_ || std::chrono::steady_clock::now() >= until) return done(body_);
        readSome(50);
    }
    return true;
}

bool EventStreamClient::waitForEnd(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ended_ && std::chrono::steady_clock::now() < until) readSome(50);
    // A connection cut halfway also sets ended_, so the zero-size chunk must have come too; an
    // answer without chunked framing gives false.
    return ended_ && lastChunk_;
}

void EventStreamClient::close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(10));  // lets the pending read end
}

}  // namespace tms::test
