/*
 * Sends HTTP requests over a blocking socket and turns each response into a Reply. Requests built
 * here and raw bytes both end in readReply, which closes the socket when the server will not keep
 * the connection, so the next call connects again. Network errors surface as exceptions. The
 * metrics helpers poll through a new client each time.
 */
#include "support/HttpClient.h"

#include <thread>

#include <boost/beast/core/detail/base64.hpp>

namespace tms::test {

namespace http = boost::beast::http;

// encoded_size gives the room base64 needs, and encode returns the length it wrote, to which the
// string is then cut.
std::string basicAuth(const std::string& user, const std::string& password) {
    std::string plain = user + ":" + password;
    std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
    return "Basic " + out;
}

double ticketsWaiting(unsigned short port) {
    HttpClient c(port);
    std::string text = c.get("/metrics").body;
    double sum = 0;
    // The leading newline and the brace match only sample lines, so the metric's "# HELP" and "#
    // TYPE" lines are passed over. A line ending in "} 3" adds 3.
    for (size_t at = text.find("\ntms_tickets_waiting{"); at != std::string::npos;
         at = text.find("\ntms_tickets_waiting{", at + 1))
        sum += std::stod(text.substr(text.find("} ", at) + 2));
    return sum;
}

bool waitUntilNoTicketWaits(unsigned short port, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (ticketsWaiting(port) > 0) {
        // The deadline is checked only after a count above 0, so even a zero limit asks once.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

HttpClient::HttpClient(unsigned short port, const std::string& from)
    : port_(port), from_(boost::asio::ip::make_address(from)) {
    connect();
}

void HttpClient::connect() {
    socket_.open(boost::asio::ip::tcp::v4());
    // Binding before connecting makes the server see from_ as the peer; port 0 lets the system
    // choose.
    socket_.bind({from_, 0});
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
}

Reply HttpClient::request(const std::string& method, const std::string& target,
                          const std::string& body, std::map<std::string, std::string> headers,
                          bool auth) {
    if (!socket_.is_open()) connect();
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "localhost");
    req.set(http::field::accept, "application/json");
    if (auth) req.set(http::field::authorization, basicAuth("TovakMobile", "Rw7pLx2NcZq4VbTs9K"));
    // set replaces a field of the same name, so the caller's headers win over the defaults above.
    for (auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
        req.set(http::field::content_type, "text/plain;charset=UTF-8");
        req.body() = body;
    }
    req.prepare_payload();
    http::write(socket_, req);
    return readReply();
}

Reply HttpClient::raw(const std::string& bytes) {
    if (!socket_.is_open()) connect();
    boost::asio::write(socket_, boost::asio::buffer(bytes));
    return readReply();
}

Reply HttpClient::readReply() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // Bytes read beyond this response stay in buffer_ for the next one.
    http::read(socket_, buffer_, parser);
    auto& res = parser.get();
    Reply r;
    r.status = res.result_int();
    r.reason = std::string(res.reason());
    r.body = res.body();
    for (auto& f : res) {
        std::string name(f.name_string());
        // Reply::header looks names up as given, so they are stored in lower case; a repeated
        // field keeps its last value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    if (!res.keep_alive()) {
        boost::system::error_code ec;
        socket_.close(ec);
    }
    return r;
}

}  // namespace tms::test
