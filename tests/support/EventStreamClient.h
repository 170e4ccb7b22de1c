#pragma once
// A client of one event stream over a real socket, for the tests: sends the request,
// then gathers what arrives, with the chunked framing taken off. Not shared between
// threads.
#include <boost/asio.hpp>
#include <functional>
#include <string>

namespace tms::test {

class EventStreamClient {
  public:
    // Connects to 127.0.0.1:port and sends GET `target` with the extra header lines
    // (each "Name: value\r\n").
    EventStreamClient(unsigned short port, const std::string& target,
                      const std::string& headers = "");
    // Reads until `done` holds for the body received so far, the server closes the
    // stream, or `seconds` pass; answers whether `done` holds.
    bool waitFor(const std::function<bool(const std::string& body)>& done, int seconds = 15);
    // Whether the body has `text` (waiting for it as waitFor does).
    bool waitForText(const std::string& text, int seconds = 15) {
        return waitFor([&](const std::string& b) { return b.find(text) != std::string::npos; },
                       seconds);
    }
    // Waits for the server to end the stream (its last chunk, then the close).
    bool waitForEnd(int seconds = 15);
    const std::string& head() const { return head_; }
    const std::string& body() const { return body_; }
    bool ended() const { return ended_; }
    void close();

  private:
    void readSome(int milliseconds);
    void unframe();

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
    std::string raw_;     // received and not yet taken apart
    std::string head_;    // status line and headers
    std::string body_;    // the chunks' contents
    bool ended_ = false;  // the last chunk came, or the connection closed
    bool lastChunk_ = false;
    bool reading_ = false;
    char buf_[4096];
};

}  // namespace tms::test
