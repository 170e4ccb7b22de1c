#pragma once
#include <chrono>
// A small HTTP/1.1 client over a real socket, for the service tests.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <string>

namespace tms::test {

struct Reply {
    unsigned status = 0;
    std::string reason;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One kept-alive connection to 127.0.0.1:port, from the local address `from` (any
// address of 127.0.0.0/8 is this machine: each stands for a distinct client).
class HttpClient {
  public:
    explicit HttpClient(unsigned short port, const std::string& from = "127.0.0.1");
    // Basic credentials of the default settings unless told otherwise.
    Reply request(const std::string& method, const std::string& target,
                  const std::string& body = "", std::map<std::string, std::string> headers = {},
                  bool auth = true);
    Reply get(const std::string& target) { return request("GET", target); }
    // Sends these bytes as they are and reads one answer.
    Reply raw(const std::string& bytes);
    bool connected() const { return socket_.is_open(); }

  private:
    void connect();
    Reply readReply();
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
    boost::beast::flat_buffer buffer_;
    unsigned short port_;
    boost::asio::ip::address from_;
};

std::string basicAuth(const std::string& user, const std::string& password);
// The tickets the server at `port` holds in its queue, from /metrics (all queues).
double ticketsWaiting(unsigned short port);
// Waits until that is 0 or `limit` passed; true when it is 0.
bool waitUntilNoTicketWaits(unsigned short port, std::chrono::seconds limit);
const std::string kApi = "/datasnap/rest/TTovakMobileServer/";

}  // namespace tms::test
