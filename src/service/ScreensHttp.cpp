// The kitchen screens' addresses, on the app's port:
//   GET  /telas/<station>?chave=K              the page
//   GET  /telas/<station>/eventos?chave=K      the event stream (Last-Event-ID, or ultimo=N)
//   POST /telas/<station>/pronto/<id>?chave=K  bumps a ticket on every screen
//   POST /telas/<station>/voltar?chave=K       brings back the last bumped ticket
//   POST /telas/<station>/item/<id>/<linha>?chave=K  crosses out a line, or brings it back
//   GET  /telas/<station>/desempenho?chave=K   how fast it works (HTML; .svg: the chart)
// The key is checked first (403 for a wrong or missing one, so nothing tells which
// stations exist), then the station (404). No key set: the screens are off, 404.
#include <chrono>

#include "base/DateTime.h"
#include "base/Text.h"
#include "data/datamodule_conexao.h"
#include "display/KitchenScreens.h"
#include "display/SpeedPage.h"
#include "display/WebAssets.h"
#include "model/ObjectDocument.h"
#include "service/RestProtocol.h"

namespace tms {

namespace {

// Every answer built here carries no-store, refusals included, so a cached 403 or 404 cannot
// outlive a change of key or stations.
HttpResponse text(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Built on text() so that it keeps the no-store header; the content type is replaced afterwards.
HttpResponse json(unsigned status, std::string body) {
    HttpResponse r = text(status, std::move(body));
    r.contentType = "application/json";
    return r;
}

// Takes decimal digits alone, after trimming: a sign, a dot or an empty text gives nullopt. "42"
// goes 0, 4, 4 * 10 + 2 = 42.
std::optional<uint64_t> wholeNumber(std::string_view s) {
    s = trimView(s);
    // Nineteen digits cannot overflow: 9999999999999999999 is below the uint64_t maximum of
    // 18446744073709551615. Twenty could, so they are refused even when they are leading zeros.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The station's speed: the page (today and the kept days), or the kept days' chart.
HttpResponse speedAnswer(const KitchenScreens& screens, const std::string& station, bool svg) {
    const StationSpeed& speed = screens.speed();
    // Both forms need the report of the kept days; today's is asked for in the page branch alone.
    auto week = speed.report(station, speed.keptFromMs());
    HttpResponse r;
    if (svg) {
        r.contentType = "image/svg+xml";
        r.body = speedChartSvg(
            week, station + ": últimos " + std::to_string(StationSpeed::kDays) + " dias");
    } else {
        r.contentType = "text/html; charset=utf-8";
        r.body = speedPageHtml(station, speed.report(station, speed.todayStartMs()), week);
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    // Neither form may run script or load anything; inline styles are all they are allowed.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

}  // namespace

HttpResponse RestDispatcher::screens(const HttpRequest& req, std::string_view path,
                                     std::string_view query) {
    auto& config = modules_.dtmConexao.config();
    const std::string expected = config.ServidorMobile().ChaveTelas();
    // This must come before the key comparison: with no key set, a request without chave would
    // present an empty string against an empty one.
    if (!modules_.screens || expected.empty()) return text(404, "Telas desligadas\n");

    // The key: from the query only (never logged; the log has no request lines).
    std::string given, lastParam;
    // Splits at each '&'. With no '&' left, substr(0, npos) takes the whole remainder and rest
    // becomes empty, which ends the loop.
    for (std::string_view rest = query; !rest.empty();) {
        size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        std::string value;
        // An item without '=' or with a bad escape is skipped, so a malformed chave leaves given
        // as it was, normally empty, and ends in the 403 below. When a name is repeated, the last
        // readable value wins.
        if (eq == std::string_view::npos || !percentDecode(item.substr(eq + 1), value)) continue;
        if (name == "chave") given = value;
        if (name == "ultimo") lastParam = value;
    }
    if (!sameSecret(given, expected)) return text(403, "Chave inválida\n");

    // /telas/<station>[/eventos | /pronto/<id> | /voltar | /item/<id>/<linha>]
    std::vector<std::string> parts;
    // The path must start with /telas, as the prefix is cut by length without a check. It is split
    // before decoding, so an escaped slash stays inside its part. "/telas/A/pronto/15" gives "A",
    // "pronto", "15"; doubled or trailing slashes add no part.
    for (std::string_view rest = path.substr(std::string_view("/telas").size()); !rest.empty();) {
        if (rest.front() == '/') rest.remove_prefix(1);
        size_t slash = rest.find('/');
        std::string part;
        if (!percentDecode(rest.substr(0, slash), part)) return text(404, "Endereço inválido\n");
        if (!part.empty()) parts.push_back(std::move(part));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (parts.empty()) return text(404, "Estação não informada\n");
    auto station = modules_.screens->station(parts[0]);
    if (!station) return text(404, "Estação desconhecida\n");
    KitchenScreens& screens = *modules_.screens;

    // Each route below tests its shape and method together; a known word with the wrong method
    // falls through to the 405 answers near the end.
    const bool get = req.method == "GET", post = req.method == "POST";
    if (parts.size() == 1 && get) {
        auto page = webAsset("tela.html");
        if (!page) return text(500, "Página ausente\n");
        HttpResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = std::string(*page);
        r.headers.emplace_back("Cache-Control", "no-store");
        // Everything comes from here: its own script and style, its own stream.
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; script-src 'unsafe-inline'; "
                               "style-src 'unsafe-inline'; connect-src 'self'");
        r.headers.emplace_back("Referrer-Policy", "no-referrer");
        return r;
    }
    if (parts.size() == 2 && parts[1] == "eventos" && get) {
        // The header goes first because a reconnecting browser repeats the same address, where
        // ultimo would be out of date by then. If neither is a number, last stays empty and is
        // passed on that way.
        std::optional<uint64_t> last = wholeNumber(req.lastEventId);
        if (!last && !lastParam.empty()) last = wholeNumber(lastParam);
        auto& r_ = config.Restaurante();
        // Told first on every connection: the server's clock and the age limits.
        std::string hello = "retry: 1000\nevent: inicio\ndata: " +
                            toJsonText(Json{{"estacao", *station},
                                            {"passe", screens.isPass(*station)},
                                            {"agora", nowMs()},
                                            {"atencao", r_.TelaAtencao()},
                                            {"atraso", r_.TelaAtraso()}}) +
                            "\n\n";
        HttpResponse r;
        r.contentType = "text/event-stream; charset=utf-8";
        // The connection closes the stream after this many seconds, taking anything below 1 as 1,
        // and the page must then present its key again.
        r.streamSeconds = config.ServidorMobile().TempoEventos();
        KitchenScreens* s = &screens;
        std::string name = *station;
        // Runs after this function has returned, so the name and greeting are captured by value.
        // The screens are held by plain pointer and must outlive the call.
        r.stream = [s, name, last, hello](const std::shared_ptr<EventStream>& stream) {
            // Pushed before subscribing, since the stream writes in the order given and the page
            // must see the greeting ahead of any ticket.
            stream->push(std::make_shared<const std::string>(hello));
            s->subscribe(name, last, stream);
        };
        return r;
    }
    if (parts.size() == 2 && (parts[1] == "desempenho" || parts[1] == "desempenho.svg") && get)
        return speedAnswer(screens, *station, parts[1] == "desempenho.svg");
    if (parts.size() == 3 && parts[1] == "pronto" && post) {
        auto id = wholeNumber(parts[2]);
        // A malformed id and a ticket that cannot be bumped get the same 404; the test of id comes
        // first, so it is not read when empty.
        if (!id || !screens.bump(*station, *id)) return text(404, "Pedido não está aberto\n");
        return json(200, toJsonText(Json{{"id", *id}}));
    }
    if (parts.size() == 4 && parts[1] == "item" && post) {
        auto id = wholeNumber(parts[2]), linha = wholeNumber(parts[3]);
        // Three outcomes: empty when a number is malformed or the line is refused, otherwise the
        // line's new state. False is a success, so the test below is for a value, not for true.
        std::optional<bool> done;
        if (id && linha) done = screens.crossLine(*station, *id, *linha);
        if (!done) return text(404, "Linha não está aberta\n");
        return json(200, toJsonText(Json{{"id", *id}, {"linha", *linha}, {"feito", *done}}));
    }
    if (parts.size() == 2 && parts[1] == "voltar" && post) {
        auto back = screens.recall(*station);
        if (!back) return text(404, "Nenhum pedido para voltar\n");
        return json(200, *back);
    }
    // The size test comes first so that parts[1] is not read when there is only a station.
    if ((parts.size() == 1 || parts[1] == "eventos" || parts[1] == "desempenho" ||
         parts[1] == "desempenho.svg") &&
        !get) {
        HttpResponse r = text(405, "Somente GET\n");
        r.headers.emplace_back("Allow", "GET");
        return r;
    }
    if ((parts.size() >= 2 &&
         (parts[1] == "pronto" || parts[1] == "voltar" || parts[1] == "item")) &&
        !post) {
        HttpResponse r = text(405, "Somente POST\n");
        r.headers.emplace_back("Allow", "POST");
        return r;
    }
    // Reached by unknown words, and by known ones with the right method but the wrong number of
    // parts, such as a POST to pronto without an id.
    return text(404, "Endereço desconhecido\n");
}

}  // namespace tms
