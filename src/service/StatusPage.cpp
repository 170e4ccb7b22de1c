// The status page of a headless install: one HTML document, styles inline, no script
// and nothing from outside; the browser reloads it by itself. Laid out in one column
// so that it reads on a phone.
#include <cstdio>

#include "service/ServerStatus.h"

namespace tms {

namespace {

constexpr const char* kUnknown = "—";

std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string two(int64_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
    return buf;
}

// "12 s", "5 min 03 s", "2 h 05 min", "3 d 4 h 12 min".
std::string duration(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    if (d > 0) return std::to_string(d) + " d " + std::to_string(h) + " h " + two(m) + " min";
    if (h > 0) return std::to_string(h) + " h " + two(m) + " min";
    if (m > 0) return std::to_string(m) + " min " + two(s) + " s";
    return std::to_string(s) + " s";
}

// Milliseconds with one decimal and a decimal comma: "0,8 ms".
std::string millis(std::chrono::microseconds t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(t.count()) / 1000);
    std::string s = buf;
    for (char& c : s)
        if (c == '.') c = ',';
    return s + " ms";
}

int64_t epochMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string badge(bool good, std::string_view text) {
    return std::string("<span class=\"badge ") + (good ? "ok" : "bad") + "\">" + html(text) +
           "</span>";
}

// One "name: value" row; value is HTML already.
std::string row(std::string_view name, const std::string& valueHtml, std::string_view key = {}) {
    std::string out = "<div class=\"row\"";
    if (!key.empty()) out += std::string(" data-field=\"") + std::string(key) + "\"";
    return out + "><dt>" + html(name) + "</dt><dd>" + valueHtml + "</dd></div>\n";
}

std::string printerCard(const PrinterLine& p, const ServerStatus& s) {
    std::string title = p.number == 0 ? "Conta (prévia)" : "Impressora " + std::to_string(p.number);
    std::string out = "<article class=\"printer\" data-printer=\"" + std::to_string(p.number) +
                      "\">\n<h3>" + html(title) + "</h3>\n<dl>\n";
    if (p.queue.empty()) {
        out += row("Fila", "não configurada", "queue");
        return out + "</dl>\n</article>\n";
    }
    out += row("Fila", "<strong>" + html(p.queue) + "</strong>", "queue");
    std::string state = kUnknown;
    if (p.up) state = badge(*p.up, p.state.empty() ? (*p.up ? "imprimindo" : "parada") : p.state);
    out += row("Estado", state, "state");
    std::string reasons;
    for (const auto& r : p.reasons) reasons += (reasons.empty() ? "" : ", ") + html(r);
    out += row("Motivos", reasons.empty() ? kUnknown : reasons, "reasons");
    out += row("Reserva", p.backup.empty() ? kUnknown : html(p.backup), "backup");
    out += row("Desvio para a reserva",
               !p.failover                  ? kUnknown
               : *p.failover                ? badge(false, "em vigor")
               : p.backupUp && !*p.backupUp ? badge(false, "não, reserva " + html(p.backupReason))
                                            : "não",
               "failover");
    std::string waiting = std::to_string(p.waiting) + (p.waiting == 1 ? " pedido" : " pedidos");
    if (p.oldestMs > 0)
        waiting += ", o mais antigo há " + duration((epochMs(s.takenAt) - p.oldestMs) / 1000);
    out += row("Aguardando", waiting, "waiting");
    out += row("Trabalhos no CUPS", p.cupsJobs ? std::to_string(*p.cupsJobs) : kUnknown, "cups");
    return out + "</dl>\n</article>\n";
}

constexpr const char* kStyle = R"(
:root{color-scheme:light dark;--ok:#1b7f3b;--bad:#b3261e;--line:#8884}
*{box-sizing:border-box}
body{margin:0;font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:Canvas;color:CanvasText}
header{padding:12px 16px;background:#1f3a5f;color:#fff}
header h1{margin:0;font-size:1.25rem}
header p{margin:4px 0 0;font-size:.9rem;opacity:.9}
main{max-width:960px;margin:0 auto;padding:8px 12px 24px}
section{margin:12px 0}
h2{font-size:1.1rem;margin:16px 0 8px;border-bottom:1px solid var(--line);padding-bottom:4px}
h3{font-size:1rem;margin:0 0 6px}
dl{margin:0}
.row{display:flex;flex-wrap:wrap;gap:0 12px;padding:3px 0;border-bottom:1px dotted var(--line)}
dt{flex:0 0 9rem;font-weight:600}
dd{margin:0;flex:1 1 8rem;overflow-wrap:anywhere}
.printers{display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:12px}
.printer{border:1px solid var(--line);border-radius:8px;padding:10px 12px}
.badge{display:inline-block;padding:1px 8px;border-radius:10px;color:#fff;font-weight:600}
.badge.ok{background:var(--ok)}
.badge.bad{background:var(--bad)}
pre{white-space:pre-wrap;overflow-wrap:anywhere;font-size:.85rem;background:#8881;padding:8px;border-radius:6px;margin:0}
)";

}  // namespace

std::string statusPage(const ServerStatus& s, int refreshSeconds) {
    std::string out;
    out.reserve(8192);
    out += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshSeconds) + "\">\n";
    out += "<title>Tovak Mobile Server — estado</title>\n<style>";
    out += kStyle;
    out += "</style>\n</head>\n<body>\n<header>\n<h1>Tovak Mobile Server</h1>\n<p>";
    out += "versão <span id=\"version\">" + html(s.version) +
           "</span> · no ar há <span id=\"uptime\">" +
           duration(
               std::chrono::duration_cast<std::chrono::seconds>(s.takenAt - s.startedAt).count()) +
           "</span> · atualizado em " + html(s.localTime) + " (a cada " +
           std::to_string(refreshSeconds) + " s)</p>\n</header>\n<main>\n";

    out += "<section id=\"server\">\n<h2>Servidor</h2>\n<dl>\n";
    out += row("Formato regional", html(s.regionalFormat), "regional");
    if (!s.allowList.empty()) out += row("Redes permitidas", html(s.allowList), "networks");
    if (s.hasJournal)
        out += row("Diário de pedidos",
                   badge(s.journalWritable, s.journalWritable ? "gravável" : "não gravável") +
                       " <small>" + html(s.journalFile) + "</small>",
                   "journal");
    std::string waiting = std::to_string(s.waiting) + (s.waiting == 1 ? " pedido" : " pedidos");
    if (s.oldestMs > 0)
        waiting += ", o mais antigo há " + duration((epochMs(s.takenAt) - s.oldestMs) / 1000);
    out += row("Pedidos aguardando impressão", waiting, "waiting");
    out += "</dl>\n</section>\n";

    out += "<section id=\"database\">\n<h2>Banco de dados</h2>\n<dl>\n";
    out += row("Situação",
               badge(s.database.answering, s.database.answering ? "respondendo" : "sem resposta"),
               "state");
    out += row("Consulta simples", millis(s.database.queryTime), "time");
    out += row("Caminho", html(s.database.target), "path");
    if (!s.database.answering && !s.database.error.empty())
        out += row("Erro", html(s.database.error), "error");
    out += "</dl>\n</section>\n";

    out += "<section id=\"printers\">\n<h2>Impressoras</h2>\n<div class=\"printers\">\n";
    for (const auto& p : s.printers) out += printerCard(p, s);
    out += "</div>\n</section>\n";

    if (!s.stations.empty()) {
        out += "<section id=\"screens\">\n<h2>Telas da cozinha</h2>\n<div class=\"printers\">\n";
        for (const auto& st : s.stations) {
            out += "<article class=\"printer station\" data-station=\"" + html(st.name) +
                   "\">\n<h3>" + html(st.name) + "</h3>\n<dl>\n";
            std::string sources;
            for (const auto& q : st.sources) sources += (sources.empty() ? "" : ", ") + q;
            out += row("Filas", html(sources), "sources");
            out += row("Telas conectadas",
                       s.screensOn ? std::to_string(st.screens)
                                   : badge(false, "desligadas (sem ChaveTelas)"),
                       "screens");
            std::string open = std::to_string(st.open) + (st.open == 1 ? " pedido" : " pedidos");
            if (st.oldestMs > 0)
                open += ", o mais antigo há " + duration((epochMs(s.takenAt) - st.oldestMs) / 1000);
            out += row("Abertos", open, "open");
            out += "</dl>\n</article>\n";
        }
        out += "</div>\n</section>\n";
    }

    out += "<section id=\"log\">\n<h2>Últimas linhas do log</h2>\n<pre>";
    if (s.logTail.empty()) out += "(nenhuma linha hoje)";
    for (size_t i = 0; i < s.logTail.size(); ++i) out += (i ? "\n" : "") + html(s.logTail[i]);
    out += "</pre>\n</section>\n</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace tms
