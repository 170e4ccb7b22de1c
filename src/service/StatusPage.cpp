// The status page of a headless install: the template web/status.html (styles inline,
// no script, nothing from outside; the browser reloads it by itself; one column, so
// that it reads on a phone) filled with the snapshot's rows.
#include <algorithm>
#include <cstdio>

#include "base/Text.h"
#include "display/SpeedPage.h"
#include "display/WebAssets.h"
#include "service/ServerStatus.h"

namespace tms {

namespace {

// Stands for a value that is not known or not set, so that it cannot be mistaken for a zero or a
// "não".
constexpr const char* kUnknown = "—";

std::string two(int64_t v) {
    char buf[8];
    // Pads to two digits: 3 gives "03". The buffer holds 7 characters, ample for the minutes and
    // seconds (0 to 59) that duration passes.
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
    return buf;
}

// "12 s", "5 min 03 s", "2 h 05 min", "3 d 4 h 12 min".
std::string duration(int64_t seconds) {
    // The times compared come from the wall clock, which can be set back; a negative age is shown
    // as "0 s".
    if (seconds < 0) seconds = 0;
    // Each unit is what remains below the next larger one, and the seconds are dropped from one
    // hour up: 7505 s is 2 h, 5 min and 5 s and shows as "2 h 05 min"; 274320 s gives "3 d 4 h 12
    // min".
    int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    if (d > 0) return std::to_string(d) + " d " + std::to_string(h) + " h " + two(m) + " min";
    if (h > 0) return std::to_string(h) + " h " + two(m) + " min";
    if (m > 0) return std::to_string(m) + " min " + two(s) + " s";
    return std::to_string(s) + " s";
}

// Milliseconds with one decimal and a decimal comma: "0,8 ms".
std::string millis(std::chrono::microseconds t) {
    char buf[32];
    // 840 microseconds give "0.8" and then "0,8 ms". If the C locale already writes a comma, the
    // loop finds no point and the result is the same.
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(t.count()) / 1000);
    std::string s = buf;
    for (char& c : s)
        if (c == '.') c = ',';
    return s + " ms";
}

int64_t epochMs(std::chrono::system_clock::time_point t) {
    // Brings the snapshot's time to the unit of the fields ending in Ms, so that an age is a plain
    // subtraction.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string badge(bool good, std::string_view text) {
    // The text is escaped here, while row takes its value as finished HTML; a badge can therefore
    // be passed to row as it is.
    return std::string("<span class=\"badge ") + (good ? "ok" : "bad") + "\">" + htmlEscaped(text) +
           "</span>";
}

// One "name: value" row; value is HTML already.
std::string row(std::string_view name, const std::string& valueHtml, std::string_view key = {}) {
    // The name is escaped but the value and the key are not: callers escape any free text in the
    // value, and the keys are fixed words in this code. Without a key the attribute is left out.
    std::string out = "<div class=\"row\"";
    if (!key.empty()) out += std::string(" data-field=\"") + std::string(key) + "\"";
    return out + "><dt>" + htmlEscaped(name) + "</dt><dd>" + valueHtml + "</dd></div>\n";
}

std::string printerCard(const PrinterLine& p, const ServerStatus& s) {
    std::string title = p.number == 0 ? "Conta (prévia)" : "Impressora " + std::to_string(p.number);
    std::string out = "<article class=\"printer\" data-printer=\"" + std::to_string(p.number) +
                      "\">\n<h3>" + htmlEscaped(title) + "</h3>\n<dl>\n";
    // A number without a queue gets this single row, since the other rows would have nothing to
    // tell; the closing tags are repeated because the function returns here.
    if (p.queue.empty()) {
        out += row("Fila", "não configurada", "queue");
        return out + "</dl>\n</article>\n";
    }
    out += row("Fila", "<strong>" + htmlEscaped(p.queue) + "</strong>", "queue");
    std::string state = kUnknown;
    // The known cases come first: up or down gives a good or bad badge, with "imprimindo" or
    // "parada" when the ticket queue gave no words. The next test handles an unknown `up` that has
    // a state text, and with neither the dash stays.
    if (p.up) state = badge(*p.up, p.state.empty() ? (*p.up ? "imprimindo" : "parada") : p.state);
    // Neither up nor down (only a station's screens show it, or not known yet): its word.
    if (!p.up && !p.state.empty())
        state = "<span class=\"badge info\">" + htmlEscaped(p.state) + "</span>";
    out += row("Estado", state, "state");
    std::string reasons;
    // Joins the reasons with commas, each one escaped separately, so two reasons read "sem papel,
    // tampa aberta".
    for (const auto& r : p.reasons) reasons += (reasons.empty() ? "" : ", ") + htmlEscaped(r);
    out += row("Motivos", reasons.empty() ? kUnknown : reasons, "reasons");
    out += row("Reserva", p.backup.empty() ? kUnknown : htmlEscaped(p.backup), "backup");
    out += row("Desvio para a reserva",
               !p.failover   ? kUnknown
               : *p.failover ? badge(false, "em vigor")
               : p.backupUp && !*p.backupUp
                   ? badge(false, "não, reserva " + htmlEscaped(p.backupReason))
                   : "não",
               "failover");
    std::string waiting = std::to_string(p.waiting) + (p.waiting == 1 ? " pedido" : " pedidos");
    // 0 means that no ticket is waiting and gives no age. An oldest ticket created 125000 ms
    // before the snapshot is 125 s old and reads "2 min 05 s".
    if (p.oldestMs > 0)
        waiting += ", o mais antigo há " + duration((epochMs(s.takenAt) - p.oldestMs) / 1000);
    out += row("Aguardando", waiting, "waiting");
    // An unknown number of jobs shows the dash, a known empty queue shows "0".
    out += row("Trabalhos no CUPS", p.cupsJobs ? std::to_string(*p.cupsJobs) : kUnknown, "cups");
    return out + "</dl>\n</article>\n";
}

// A station's paper fallback and today's speed (count, median, slowest 10 % per hour).
std::string stationPaperAndSpeed(const ServerStatus::Station& st, const ServerStatus& s) {
    std::string out;
    // The row is left out for a station without a fallback, where there is no paper to speak of.
    if (!st.fallback.empty()) {
        // While on paper the name goes in unescaped, because badge escapes it; the other branch
        // builds the HTML itself and has to escape. The time runs from the moment the station was
        // left without a watching screen.
        std::string paper =
            st.onPaper ? badge(false, "imprimindo em " + st.fallback) + " sem tela conectada há " +
                             duration((epochMs(s.takenAt) - st.unwatchedSinceMs) / 1000)
                       : "em " + htmlEscaped(st.fallback) + " quando nenhuma tela está conectada";
        out += row("Reserva em papel", paper, "paper");
    }
    std::string today = std::to_string(st.today.all.count) +
                        (st.today.all.count == 1 ? " pedido pronto" : " pedidos prontos");
    // Median and slowest tenth have a meaning only with at least one finished ticket; without any,
    // the row reads "0 pedidos prontos".
    if (st.today.all.count)
        today += "; mediana " + speedDuration(st.today.all.median) +
                 "; 10 % mais lentos a partir de " + speedDuration(st.today.all.p90);
    for (size_t h = 0; h < st.today.hours.size(); ++h) {
        const auto& f = st.today.hours[h];
        // The position in the array is the hour of the day, so hours without tickets are skipped
        // but keep their number: tickets at 12 and 19 give two lines, "12 h" and "19 h".
        if (!f.count) continue;
        today += "<br><small data-hour=\"" + std::to_string(h) + "\">" + std::to_string(h) +
                 " h: " + std::to_string(f.count) + ", mediana " + speedDuration(f.median) +
                 ", 10 % mais lentos " + speedDuration(f.p90) + "</small>";
    }
    return out + row("Tempo até pronto (hoje)", today, "speed");
}

std::string stationCard(const ServerStatus::Station& st, const ServerStatus& s) {
    std::string out = "<article class=\"printer station\" data-station=\"" + htmlEscaped(st.name) +
                      "\">\n<h3>" + htmlEscaped(st.name) + "</h3>\n<dl>\n";
    std::string sources;
    for (const auto& q : st.sources) {
        // The names marked as shown by screens alone were stored trimmed, so the source is trimmed
        // for the comparison; the card itself shows it as it was configured.
        bool only = std::any_of(st.screensOnly.begin(), st.screensOnly.end(),
                                [&](const std::string& o) { return equalsNoCase(o, trim(q)); });
        sources += (sources.empty() ? "" : ", ") + htmlEscaped(q) + (only ? " (somente tela)" : "");
    }
    out += row("Filas", sources, "sources");
    // Without a key the number of screens would be a misleading 0, so the badge names the missing
    // setting instead.
    out +=
        row("Telas conectadas",
            s.screensOn ? std::to_string(st.screens) : badge(false, "desligadas (sem ChaveTelas)"),
            "screens");
    std::string open = std::to_string(st.open) + (st.open == 1 ? " pedido" : " pedidos");
    // Ages here and in the rows below are taken against the snapshot's time and not the present,
    // so the figures of one page agree with each other.
    if (st.oldestMs > 0)
        open += ", o mais antigo há " + duration((epochMs(s.takenAt) - st.oldestMs) / 1000);
    out += row("Abertos", open, "open");
    // A connected screen comes before the stored time, so "há ..." appears only with none
    // connected; 0 as the last time means none was seen since the start.
    std::string seen = st.screens > 0 ? std::string("agora")
                       : st.lastSeenMs > 0
                           ? "há " + duration((epochMs(s.takenAt) - st.lastSeenMs) / 1000)
                           : std::string("nenhuma desde o início");
    out += row("Última tela conectada", seen, "seen");
    out += stationPaperAndSpeed(st, s);
    return out + "</dl>\n</article>\n";
}

// A pass: the stations it follows, its screens, its cards and how many are ready to serve.
std::string passCard(const ServerStatus::Pass& p, const ServerStatus& s) {
    // Carries the station's classes too, so the template's styles for a station card apply, with
    // "pass" and data-pass to tell it apart.
    std::string out = "<article class=\"printer station pass\" data-pass=\"" + htmlEscaped(p.name) +
                      "\">\n<h3>" + htmlEscaped(p.name) + " <small>(passe)</small></h3>\n<dl>\n";
    std::string follows;
    for (const auto& f : p.follows) follows += (follows.empty() ? "" : ", ") + htmlEscaped(f);
    out += row("Estações", follows, "follows");
    out +=
        row("Telas conectadas",
            s.screensOn ? std::to_string(p.screens) : badge(false, "desligadas (sem ChaveTelas)"),
            "screens");
    std::string open = std::to_string(p.open) + (p.open == 1 ? " pedido" : " pedidos");
    if (p.oldestMs > 0)
        open += ", o mais antigo há " + duration((epochMs(s.takenAt) - p.oldestMs) / 1000);
    out += row("Abertos", open, "open");
    // These are part of the open ones above, not in addition to them: 5 open with 2 ready means 3
    // still have a part to be bumped.
    out += row("Prontos para servir", std::to_string(p.ready), "ready");
    std::string seen = p.screens > 0 ? std::string("agora")
                       : p.lastSeenMs > 0
                           ? "há " + duration((epochMs(s.takenAt) - p.lastSeenMs) / 1000)
                           : std::string("nenhuma desde o início");
    out += row("Última tela conectada", seen, "seen");
    return out + "</dl>\n</article>\n";
}

// "Configuração": shown only when the settings file has something to be told.
std::string settingsSection(const std::vector<std::string>& lines) {
    // Gives an empty text and not an empty section, so the heading does not appear when there is
    // nothing to tell.
    if (lines.empty()) return {};
    std::string out = "<section id=\"settings\">\n<h2>Configuração</h2>\n<ul>\n";
    for (const auto& l : lines) out += "<li>" + htmlEscaped(l) + "</li>\n";
    return out + "</ul>\n</section>\n";
}

}  // namespace

std::string statusPage(const ServerStatus& s, int refreshSeconds) {
    // Every value placed in a row from here on is escaped or built from numbers and fixed words,
    // because row puts it into the page unchanged.
    std::string server = row("Formato regional", htmlEscaped(s.regionalFormat), "regional");
    if (!s.allowList.empty())
        server += row("Redes permitidas", htmlEscaped(s.allowList), "networks");
    // Without a ticket queue there is no journal; the row is left out rather than shown as not
    // writable.
    if (s.hasJournal)
        server += row("Diário de pedidos",
                      badge(s.journalWritable, s.journalWritable ? "gravável" : "não gravável") +
                          " <small>" + htmlEscaped(s.journalFile) + "</small>",
                      "journal");
    std::string waiting = std::to_string(s.waiting) + (s.waiting == 1 ? " pedido" : " pedidos");
    if (s.oldestMs > 0)
        waiting += ", o mais antigo há " + duration((epochMs(s.takenAt) - s.oldestMs) / 1000);
    server += row("Pedidos aguardando impressão", waiting, "waiting");

    std::string database =
        row("Situação",
            badge(s.database.answering, s.database.answering ? "respondendo" : "sem resposta"),
            "state");
    // Shown also when the database does not answer; it is then the time the attempt took to fail.
    database += row("Consulta simples", millis(s.database.queryTime), "time");
    database += row("Caminho", htmlEscaped(s.database.target), "path");
    if (!s.database.answering && !s.database.error.empty())
        database += row("Erro", htmlEscaped(s.database.error), "error");

    std::string printers;
    for (const auto& p : s.printers) printers += printerCard(p, s);

    std::string screens;
    // The whole block depends on there being a station; the passes follow the stations inside the
    // same section.
    if (!s.stations.empty()) {
        screens = "<section id=\"screens\">\n<h2>Telas da cozinha</h2>\n<div class=\"printers\">\n";
        for (const auto& st : s.stations) screens += stationCard(st, s);
        for (const auto& p : s.passes) screens += passCard(p, s);
        screens += "</div>\n</section>\n";
    }

    std::string log;
    if (s.logTail.empty()) log = "(nenhuma linha hoje)";
    // The line break goes before each line but the first, so the text has no empty line at its
    // end.
    for (size_t i = 0; i < s.logTail.size(); ++i)
        log += (i ? "\n" : "") + htmlEscaped(s.logTail[i]);

    // Each name is a place in the template, so a name changed here must be changed in status.html
    // as well. The sections are finished HTML, possibly empty; version and local time are plain
    // text and are escaped at this point. The uptime is counted up to the moment of the snapshot.
    return webPage(
        "status.html",
        {{"refresh", std::to_string(refreshSeconds)},
         {"version", htmlEscaped(s.version)},
         {"uptime",
          duration(
              std::chrono::duration_cast<std::chrono::seconds>(s.takenAt - s.startedAt).count())},
         {"localTime", htmlEscaped(s.localTime)},
         {"server", server},
         {"database", database},
         {"printers", printers},
         {"screens", screens},
         {"settings", settingsSection(s.settings)},
         {"log", log}});
}

}  // namespace tms
