#pragma once
// The REST protocol of the app, independent of sockets: one request in, one
// answer out. Parse, authenticate, route, bind, call, answer. Safe to share
// between threads (each call builds its own server-methods object).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/EventStream.h"
#include "service/NetworkGuard.h"
#include "service/ServerMethodsUnit.h"
#include "service/ServerStatus.h"
#include "service/Sessions.h"

namespace tms {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as received
    std::string body;
    std::string authorization;  // the Authorization header, if any
    std::string pragma;         // the Pragma header, if any
    std::string peer;           // the client's address (clientAddressText); empty: not throttled
    std::string lastEventId;    // the Last-Event-ID header, if any
};

struct HttpResponse {
    unsigned status = 200;
    std::string reason;  // empty: the status's standard reason text
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // close the connection after this answer
    // An event stream: set, the connection answers 200 text/event-stream and calls this
    // once with its stream, which then carries every event pushed to it, for
    // streamSeconds at most; the connection serves no further request.
    std::function<void(const std::shared_ptr<EventStream>&)> stream;
    int streamSeconds = 3600;
};

struct Credentials {
    std::string user;
    std::string password;
};

class RestDispatcher {
  public:
    // credentials: asked at every credential test (the settings may change). guard:
    // throttles addresses that keep failing the credential test (none: no throttle).
    RestDispatcher(ServiceModules& modules, SessionStore& sessions,
                   std::function<Credentials()> credentials, NetworkGuard* guard = nullptr);
    // The answer to one request; its reason text is always fit for a status line.
    // Counted in the monitor (status code and time taken).
    HttpResponse handle(const HttpRequest& request);
    // Whether answering the request can never block (no database, no printer, no
    // stream): it may be answered on an I/O thread instead of a call thread. Safe to
    // call from any thread.
    bool answersAtOnce(const HttpRequest& request) const;
    ServiceMonitor& monitor() { return *monitor_; }

  private:
    HttpResponse route(const HttpRequest& request);
    // /livez, /readyz (no credentials), /metrics and /status (the app's credentials).
    HttpResponse monitoring(const HttpRequest& request, std::string_view path);
    // /telas/<station>...: the kitchen screens (ScreensHttp.cpp).
    HttpResponse screens(const HttpRequest& request, std::string_view path, std::string_view query);
    bool validCredentials(const std::string& authorization);
    HttpResponse invoke(const std::string& method, const std::vector<std::string>& segments,
                        const std::string& body);

    ServiceModules& modules_;
    SessionStore& sessions_;
    std::function<Credentials()> credentials_;
    NetworkGuard* guard_;
    std::unique_ptr<ServiceMonitor> ownMonitor_;  // when the modules bring none
    ServiceMonitor* monitor_;
};

// Longest reason text sent on a status line, in bytes.
constexpr size_t kMaxReasonBytes = 1024;
// The text as a status line can carry it: every control character (C0, DEL, C1)
// becomes a space and the text is cut to kMaxReasonBytes on a character boundary.
std::string statusLineReason(std::string_view text);

// Compares two secrets in time that depends on their lengths only.
bool sameSecret(const std::string& a, const std::string& b);

// Percent-decodes one path or query segment and checks it is UTF-8; false when
// an escape is malformed or the result is not UTF-8.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace tms
