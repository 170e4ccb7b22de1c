/*
 * Turns an HTTP request into a call of a server method and its result or failure into an HTTP
 * response. handle pins the settings, passes the request to route, then cleans the reason text and
 * counts the request. route sends the monitoring and /telas paths elsewhere; the rest must pass
 * the path, verb and query checks and then a session or credential test before invoke binds the
 * arguments and runs the operation. The order matters: credentials are tested after the throttle
 * is asked, and a session is opened just after they pass. Sessions, the monitor and the optional
 * guard are shared by the requests a dispatcher handles.
 */
#include "service/RestProtocol.h"

#include <boost/beast/core/detail/base64.hpp>
#include <chrono>

#include "base/Errors.h"
#include "base/Text.h"
#include "data/ServerLog.h"
#include "data/datamodule_conexao.h"

namespace tms {

namespace {

const std::string kJson = "application/json";

// Failures of a call are answered 500 with {"error": message}, whatever their cause, unless a
// caller builds its own response.
HttpResponse failure(const std::string& message, const std::string& reason = {},
                     const std::string& contentType = kJson) {
    HttpResponse r;
    r.status = 500;
    r.reason = reason;
    r.contentType = contentType;
    r.body = toJsonText(Json{{"error", message}});
    return r;
}

HttpResponse plain(unsigned status, std::string reason, std::string body, bool close) {
    HttpResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    r.close = close;
    return r;
}

// Empty parts are kept: "/a/" gives "", "a" and "", and empty text gives one empty part. The parts
// are views, so the text behind `s` must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

// User and password of a Basic Authorization header; false when absent or malformed.
bool basicCredentials(const std::string& header, std::string& user, std::string& password) {
    std::string_view h = trimView(header);
    if (h.size() < 6 || !equalsNoCase(h.substr(0, 6), "basic ")) return false;
    std::string_view b64 = trimView(h.substr(6));
    // The decoder stops at '=' and does not count it as read, so up to two are taken off first;
    // otherwise the length check below would refuse padded text.
    size_t padding = 0;
    while (padding < 2 && b64.size() > padding && b64[b64.size() - 1 - padding] == '=') ++padding;
    b64.remove_suffix(padding);
    std::string decoded(b64.size(), '\0');
    auto [written, read] =
        boost::beast::detail::base64::decode(decoded.data(), b64.data(), b64.size());
    // The decoder stops at a character outside the alphabet, so a shorter read means malformed
    // text.
    if (read != b64.size()) return false;
    decoded.resize(written);
    // The first colon divides: "ana:x:y" gives user "ana" and password "x:y", so a password may
    // hold colons but a user name cannot.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// The argument for one parameter from a segment's text.
Json fromSegment(ParamType type, const std::string& text) {
    switch (type) {
        case ParamType::Integer: {
            auto v = parseInt32(text);
            if (!v) throw ConversionError(invalidIntegerMessage(text));
            return *v;
        }
        case ParamType::Text:
            return text;
        case ParamType::JsonObject:
            // Text that does not parse as JSON is passed on as a plain string, so a client may
            // leave a bare word unquoted in the path.
            try {
                return parseClientJson(text);
            } catch (const Json::exception&) {
                return text;
            }
    }
    return nullptr;
}

// The argument for one parameter from a JSON value of the body.
Json fromBody(ParamType type, const Json& v) {
    switch (type) {
        case ParamType::Integer:
            if (v.is_null()) return 0;
            // A number outside 32 bits, such as 3000000000, falls through to the throw below, as
            // does a fraction; a string such as "12" is converted just as a path segment would be.
            if (v.is_number_integer()) {
                auto n = v.get<int64_t>();
                if (n >= INT32_MIN && n <= INT32_MAX) return n;
            }
            if (v.is_string()) return fromSegment(type, v.get<std::string>());
            throw ConversionError(invalidIntegerMessage(toJsonText(v)));
        case ParamType::Text:
            if (v.is_null()) return "";
            if (v.is_string()) return v;
            // Other values become their JSON text: true gives "true", and an object gives its
            // written form.
            return toJsonText(v);
        case ParamType::JsonObject:
            return v;
    }
    return nullptr;
}

// Fills parameters that neither path nor body supplied with the same values that fromBody gives
// for a JSON null.
Json missing(ParamType type) {
    switch (type) {
        case ParamType::Integer:
            return 0;
        case ParamType::Text:
            return "";
        case ParamType::JsonObject:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

// Walks the longer length without stopping at a difference, gathering differences in `diff`, so
// the time does not show where two texts part.
bool sameSecret(const std::string& a, const std::string& b) {
    // The lengths must count on their own: the shorter text is padded with zeros below, so "a" and
    // "a" followed by a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// On false, `out` may hold a partial result and must not be used. A '+' stays a '+', also in query
// values.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Two characters must follow the '%': "%41" passes with i at 0 and size 3, while "%4" is
        // refused before reading past the end.
        if (i + 2 >= in.size()) return false;
        int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole result because one character may span several escapes: "%C3%A9" is a
    // single letter, "%C3" alone is invalid.
    return isValidUtf8(out);
}

// monitor_ is initialised from ownMonitor_, and members are initialised in the order the class
// declares them, so ownMonitor_ must be declared first. The private monitor exists just when the
// modules bring none, which leaves monitor_ non-null.
RestDispatcher::RestDispatcher(ServiceModules& modules, SessionStore& sessions,
                               std::function<Credentials()> credentials, NetworkGuard* guard)
    : modules_(modules),
      sessions_(sessions),
      credentials_(std::move(credentials)),
      guard_(guard),
      ownMonitor_(modules.monitor ? nullptr : std::make_unique<ServiceMonitor>()),
      monitor_(modules.monitor ? modules.monitor : ownMonitor_.get()) {}

std::string statusLineReason(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxReasonBytes));
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // A UTF-8 sequence is kept whole; a byte that starts none stands alone.
        size_t len = c < 0xC0 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // A sequence cut off by the end of the text, or with a wrong continuation byte, falls back
        // to one byte, so the loop still advances and no read passes the end.
        if (i + len > text.size()) len = 1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
        // Stops before a sequence that would not fit, so the limit never cuts a valid character in
        // two.
        if (out.size() + len > kMaxReasonBytes) break;
        bool control = c < 0x20 || c == 0x7F ||
                       (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        // A CR or LF would end the status line and turn the rest into headers; a blank keeps the
        // words apart. Reasons can carry decoded request text, so this matters for each of them.
        if (control)
            out.push_back(' ');  // C0, DEL, C1 (U+0080..U+009F)
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

HttpResponse RestDispatcher::handle(const HttpRequest& req) {
    auto start = std::chrono::steady_clock::now();
    // The call sees the settings as they are now, one look at the file for all it reads.
    ProfileFile::Pin settings(modules_.dtmConexao.config().file());
    // The pin above must live until route returns. The reason is cleaned here, at the one place
    // through which the responses of route pass.
    HttpResponse r = route(req);
    if (!r.reason.empty()) r.reason = statusLineReason(r.reason);
    monitor_->countRequest(r.status, std::chrono::steady_clock::now() - start);
    return r;
}

bool RestDispatcher::validCredentials(const std::string& authorization) {
    std::string user, password;
    // An empty user name fails before any comparison, so an empty configured user cannot be
    // matched.
    if (!basicCredentials(authorization, user, password) || user.empty()) return false;
    Credentials expected = credentials_();
    // Both compared whatever the first gives, so the time tells nothing.
    bool userOk = sameSecret(user, expected.user);
    bool passwordOk = sameSecret(password, expected.password);
    return userOk && passwordOk;
}

// Called for the four paths that route names. The order sets what each needs: /livez touches no
// module, /readyz runs the checks, and the other two need credentials as well.
HttpResponse RestDispatcher::monitoring(const HttpRequest& req, std::string_view path) {
    if (req.method != "GET") {
        HttpResponse r = plain(405, "", "Aqui só se aceita GET", false);
        r.headers.emplace_back("Allow", "GET");
        return r;
    }
    HttpResponse r;
    r.headers.emplace_back("Cache-Control", "no-store");
    if (path == "/livez") {
        r.contentType = "text/plain; charset=utf-8";
        r.body = "ok\n";
        return r;
    }
    // An empty failing text means ready. Otherwise the text itself becomes the body of the 503, so
    // the caller sees what is not ready.
    if (path == "/readyz") {
        Readiness ready = checkReadiness(modules_);
        std::string failing = ready.failing();
        r.contentType = "text/plain; charset=utf-8";
        r.status = failing.empty() ? 200 : 503;
        r.body = failing.empty() ? "ok\n" : failing;
        return r;
    }
    // The status page and the metrics tell about the restaurant: the app's credentials.
    // A wrong password is answered 401 too, so that a browser asks again.
    if (!validCredentials(req.authorization)) {
        r.status = 401;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "Credenciais necessárias\n";
        r.headers.emplace_back("WWW-Authenticate",
                               "Basic realm=\"Tovak Mobile Server\", charset=\"UTF-8\"");
        return r;
    }
    ServerStatus status = collectStatus(modules_, *monitor_);
    // Without a guard the allow-list field keeps the value collectStatus gave it.
    if (guard_) status.allowList = guard_->ruleText();
    if (path == "/metrics") {
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = metricsText(status, *monitor_);
    } else {
        r.contentType = "text/html; charset=utf-8";
        r.body = statusPage(status);
        // Nothing from outside: no script at all, styles only inline.
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'");
    }
    return r;
}

HttpResponse RestDispatcher::route(const HttpRequest& req) {
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    std::string pathText(path);

    // These paths are compared exactly, including case, and leave before the session test, so they
    // neither need nor open a session. The datasnap and rest words further down are compared
    // without case.
    if (path == "/livez" || path == "/readyz" || path == "/metrics" || path == "/status")
        return monitoring(req, path);
    if (path == "/telas" || path.starts_with("/telas/")) return screens(req, path, query);

    // 1. Context: /datasnap/rest
    auto raw = split(path, '/');
    // "/datasnap/rest/X/" splits into "", "datasnap", "rest", "X", "". Both ends are dropped, so
    // that index 0 is the context; a second trailing slash would remain as an empty segment.
    if (!raw.empty() && raw.front().empty()) raw.erase(raw.begin());  // the leading slash
    if (raw.size() > 1 && raw.back().empty()) raw.pop_back();         // one trailing slash
    // A wrong context or protocol asks for the connection to be closed, unlike the refusal of a
    // verb below.
    if (raw.empty() || !equalsNoCase(raw[0], "datasnap"))
        return plain(404, "Expected datasnap context in request " + pathText, "", true);
    if (raw.size() < 2 || !equalsNoCase(raw[1], "rest")) {
        return plain(501, "",
                     "Specified protocol in request " + pathText +
                         " is not supported. Current supported protocols are: rest, json, tunnel",
                     true);
    }
    const std::string& m = req.method;
    if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE") {
        return plain(501, "",
                     "Command " + m +
                         " in request is not supported. Accepted commands are: GET, POST, PUT "
                         "and DELETE",
                     false);
    }

    // 2. Query parameters: only a session id.
    std::string sessionId;
    // Of several session ids in the query the last one wins. Any other parameter name ends the
    // request with 409.
    if (!query.empty()) {
        for (auto item : split(query, '&')) {
            if (item.empty()) continue;
            size_t eq = item.find('=');
            std::string name, value;
            // Name and value are decoded after the split at '&' and '=', so an escaped "%26" or
            // "%3D" stays part of the value.
            if (!percentDecode(item.substr(0, eq), name) ||
                !percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1), value))
                return failure("Codificação percentual (%) inválida nos parâmetros da requisição");
            if (equalsNoCase(name, "SESSIONID") || equalsNoCase(name, "sid")) {
                sessionId = value;
            } else {
                HttpResponse r;
                r.status = 409;
                // The decoded name and value may hold control characters or be long; handle cleans
                // and shortens this text before it is sent.
                r.reason = "Query parameter " + name + " (" + value +
                           ") is not accepted as a valid converter. The converter type might not "
                           "be registered yet hence the request is rejected";
                return r;
            }
        }
    }
    if (sessionId.empty()) {
        for (auto item : split(req.pragma, ',')) {
            auto t = trimView(item);
            if (t.size() > 10 && equalsNoCase(t.substr(0, 10), "dssession="))
                sessionId = t.substr(10);
        }
    }

    // 3. Session or credential test.
    if (!sessionId.empty()) {
        // A session id that is refused ends the request even if valid credentials came with it;
        // the client must repeat the request without the id to open a new session.
        if (!sessions_.touch(sessionId)) {
            HttpResponse r;
            r.status = 403;
            r.reason = "Session has expired";
            r.contentType = kJson;
            r.body = toJsonText(
                Json{{"SessionExpired",
                      "The specified session has expired due to inactivity or was an invalid "
                      "Session ID"}});
            return r;
        }
    } else {
        // An address that kept failing waits before its credentials are tested again.
        if (guard_) {
            // Asked before the header is even decoded, so during a pause correct credentials are
            // refused too. Requests with a session id do not come this way and go on working.
            auto wait = guard_->retryAfter(req.peer);
            if (wait.count() > 0) {
                HttpResponse r = plain(429, "",
                                       "Tentativas de login com falha demais a partir deste "
                                       "endereço; tente mais tarde",
                                       false);
                r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
                return r;
            }
        }
        std::string user, password;
        bool given = basicCredentials(req.authorization, user, password);
        Credentials expected = credentials_();
        // Absent or malformed credentials are a request for them, answered 401 and not reported to
        // the guard; wrong ones get 403 below and count as a failure.
        if (!given || user.empty()) {
            HttpResponse r;
            r.status = 401;
            r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"REST\", charset=\"UTF-8\"");
            return r;
        }
        // The user name first; the password is not looked at when the name differs.
        if (!sameSecret(user, expected.user) || !sameSecret(password, expected.password)) {
            if (guard_) guard_->loginFailed(req.peer);
            HttpResponse r;
            r.status = 403;
            return r;
        }
        if (guard_) guard_->loginPassed(req.peer);
        sessionId = sessions_.open();
    }

    // 4. Session header.
    std::vector<std::string> segments;
    // Decoding follows the split at '/', so "%2F" in an argument stays a slash within it and does
    // not start another segment.
    for (size_t i = 2; i < raw.size(); ++i) {
        std::string s;
        if (!percentDecode(raw[i], s)) {
            HttpResponse r =
                failure("Codificação percentual (%) ou UTF-8 inválida no caminho da requisição");
            // The session may have been opened a moment ago, so a failure must carry its id as
            // well; otherwise the client would have to log in again.
            r.headers.emplace_back("Pragma", "dssession=" + sessionId + ",dssessionexpires=" +
                                                 std::to_string(sessions_.lifetime().count()));
            return r;
        }
        segments.push_back(std::move(s));
    }

    // 5 and 6. Route, bind, call, answer.
    HttpResponse r = invoke(m, segments, req.body);
    // invoke turns standard exceptions into responses, so this header also reaches the client when
    // the call failed.
    r.headers.emplace_back("Pragma", "dssession=" + sessionId + ",dssessionexpires=" +
                                         std::to_string(sessions_.lifetime().count()));
    return r;
}

namespace {

// The operation that a request names (its class and method segments, decoded), and in
// `name` the method's name as looked up: the verb's prefix and the segment, or just
// the segment when it is quoted. Null when there is none.
const Operation* operationCalled(const std::string& method, const std::string& className,
                                 const std::string& opSegment, std::string& name) {
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    bool exact = opSegment.size() >= 2 && opSegment.front() == '"' && opSegment.back() == '"';
    if (exact) {
        name = opSegment.substr(1, opSegment.size() - 2);  // this exact method, no verb prefix
    } else {
        static const std::pair<const char*, const char*> prefixes[] = {
            {"GET", ""}, {"POST", "update"}, {"PUT", "accept"}, {"DELETE", "cancel"}};
        // POST with "Comanda" looks up "updateComanda", and GET adds nothing. `name` is set even
        // if the lookup then fails, because invoke puts it in its message; a verb outside the
        // table leaves it empty.
        for (auto [verb, prefix] : prefixes)
            if (method == verb) name = prefix + opSegment;
    }
    return equalsNoCase(className, "TTovakMobileServer") ? findOperation(name, exact) : nullptr;
}

}  // namespace

// Judges by path and verb alone, without touching sessions or running anything. It uses the same
// lookup as invoke, so both find the same operation for a name.
bool RestDispatcher::answersAtOnce(const HttpRequest& req) const {
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (path == "/livez") return true;
    // /datasnap/rest/<class>/<method>/...: whatever else the request holds (a session,
    // credentials, arguments), answering it takes memory and the settings only.
    auto raw = split(path, '/');
    std::string className, opSegment, name;
    // The leading empty part is not removed here, so the indexes are one higher than in route:
    // "/datasnap/rest/C/M" gives five parts, with the class at 3 and the method at 4. Text that
    // cannot be decoded answers false.
    if (raw.size() < 5 || !raw[0].empty() || !equalsNoCase(raw[1], "datasnap") ||
        !equalsNoCase(raw[2], "rest") || !percentDecode(raw[3], className) ||
        !percentDecode(raw[4], opSegment))
        return false;
    const Operation* op = operationCalled(req.method, className, opSegment, name);
    return op && op->settingsOnly;
}

HttpResponse RestDispatcher::invoke(const std::string& method,
                                    const std::vector<std::string>& segments,
                                    const std::string& body) {
    // `segments` starts at the class: index 0 is the class, 1 the method, and the arguments follow
    // from 2.
    if (segments.size() < 2)
        return failure(
            "Invalid request format. /className/methodName and eventual parameters expected.");
    const std::string& className = segments[0];
    std::string name;
    const Operation* op = operationCalled(method, className, segments[1], name);
    if (!op) return failure(className + "." + name + " method not found in the server method list");

    // A call that fails on the database gets one log line naming the operation, unless
    // the operation logged its failure itself.
    const uint64_t linesBefore = ServerLog::linesOfThisThread();
    // The count is kept per thread, so lines that other requests write on other threads do not
    // suppress this one. It relies on the operation doing its logging on the calling thread.
    auto logDatabaseFailure = [&](const std::string& message) {
        if (ServerLog::linesOfThisThread() == linesBefore)
            modules_.dtmConexao.GravarLog("TTovakMobileServer." + op->name + ": " + message);
    };
    try {
        // Bind: segments first, then the body.
        std::vector<Json> args;
        // Cannot wrap, since at least two segments were required above.
        size_t given = segments.size() - 2;
        if (given > op->params.size()) {
            return failure("Server method " + op->name + " consumed only " +
                           std::to_string(op->params.size()) + " input parameters out of " +
                           std::to_string(given) +
                           ". Either call with more parameters or change method definition.");
        }
        for (size_t i = 0; i < given; ++i)
            args.push_back(fromSegment(op->params[i], segments[i + 2]));
        // With all parameters given in the path the body is not even parsed, so a malformed one
        // does no harm to the call.
        if (args.size() < op->params.size() && !body.empty()) {
            Json value;
            try {
                value = parseClientJson(body);
            } catch (const ConversionError& e) {
                return failure(std::string("Message content is not accepted: ") + e.what() + ".");
            } catch (const Json::exception&) {
                return failure("Message content is not a valid JSON value.");
            }
            // Just an object whose sole key is "_parameters", holding an array, is unpacked; any
            // other value is one argument as it stands. With three parameters and one segment,
            // {"_parameters":[5,"x"]} fills the second and third.
            if (value.is_object() && value.size() == 1 && value.contains("_parameters") &&
                value["_parameters"].is_array()) {
                for (const auto& v : value["_parameters"]) {
                    // Surplus array elements are ignored, whereas surplus path segments are
                    // refused above. The check also keeps the index into params in range.
                    if (args.size() == op->params.size()) break;
                    args.push_back(fromBody(op->params[args.size()], v));
                }
            } else {
                // One value fills just the next free parameter; the loop below gives the remaining
                // ones their defaults.
                args.push_back(fromBody(op->params[args.size()], value));
            }
        }
        while (args.size() < op->params.size()) args.push_back(missing(op->params[args.size()]));

        // One server-methods object for this call only.
        TTovakMobileServer server(modules_);
        bool isOrder = op->name == "UpdateComanda";
        // The lambda lets the answer be const while an order that throws is still counted as
        // failed. The rethrow leaves the reply to the handlers below.
        const Answer answer = [&] {
            try {
                return op->run(server, args);
            } catch (...) {
                if (isOrder) monitor_->countOrder(false);
                throw;
            }
        }();
        const Json& result = answer.value;
        // An order counts as successful just when the operation answered true; false or a value of
        // another type counts as failed, though the reply is still a normal one.
        if (isOrder) monitor_->countOrder(result.is_boolean() && result.get<bool>());

        HttpResponse r;
        r.status = method == "PUT" ? 201 : 200;
        r.contentType = kJson;
        // The envelope is written around the value's text: a list comes written already,
        // a document answered as a text (a tab, a waiter) is escaped straight into it,
        // and any other value is written with no copy of it.
        r.body.reserve(answer.text.size() + 16);
        // The opening is 11 characters and the closing 2, so the 16 reserved beyond the text cover
        // both.
        r.body = "{\"result\":[";
        // An operation without a result gives {"result":[]}. When appendJsonString returns false
        // the value is written by toJsonText into the same body, so it must have added nothing by
        // then.
        if (answer.written)
            r.body += answer.text;
        else if (op->result != ResultType::None &&
                 !(result.is_string() &&
                   appendJsonString(r.body, result.get_ref<const std::string&>())))
            r.body += toJsonText(result);
        r.body += "]}";
        return r;
    } catch (const FailureReply& e) {
        // The specific handlers stand before the one for std::exception, which would otherwise
        // take types derived from it and lose the log line and the special reason and content
        // type.
        if (e.databaseFailure) logDatabaseFailure(e.what());
        return failure(e.what(), e.reasonText, e.contentType);
    } catch (const DatabaseError& e) {
        // Code 0 is answered like the others but leaves no log line here.
        if (e.code() != 0) logDatabaseFailure(e.what());
        return failure(e.what());
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace tms
