/*
 * Counts the service's requests and orders as it runs and, on demand, gathers a snapshot of
 * database, journal, ticket queue, printers, screens and log. The counters are atomics that
 * request threads raise without a lock; the regional text alone sits behind a mutex.
 * checkReadiness takes the short path: one trivial query and one attempt to open the journal.
 * collectStatus uses the same two probes, then merges what the settings, the ticket queue and CUPS
 * say of each queue under a lower-case key. tellPrinterNames corrects that result last, since it
 * edits lines, counts and stations already filled in.
 */
#include "service/ServerStatus.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/DateTime.h"
#include "base/Regional.h"
#include "base/Text.h"
#include "data/DatabaseProblem.h"
#include "data/datamodule_conexao.h"
#include "display/KitchenScreens.h"
#include "printing/datamodule_relatorio.h"
#include "service/ServerMethodsUnit.h"
#include "settings/ConfigIni.h"
#include "tickets/PrinterNames.h"
#include "tickets/Printers.h"
#include "tickets/TicketQueue.h"
#include "tickets/TicketTexts.h"

#ifndef TMS_VERSION
#define TMS_VERSION "unknown"
#endif

namespace tms {

ServiceMonitor::ServiceMonitor() : startedAt_(std::chrono::system_clock::now()) {}

void ServiceMonitor::countRequest(unsigned status, std::chrono::nanoseconds took) {
    // A code of 600 or more has no slot and is counted under 0, so the index stays inside the
    // array: 404 goes to slot 404, 700 to slot 0. Relaxed order is enough because no other data is
    // published through these counters.
    byStatus_[status < byStatus_.size() ? status : 0].fetch_add(1, std::memory_order_relaxed);
    double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bucket whose upper bound is not exceeded; a time equal to a bound belongs to
    // that bound. With 3 ms, 0.003 is above 0.0005, 0.001 and 0.0025 but not 0.005, so b is 3.
    // Above 2.5 s the loop stops at 12, the extra last slot.
    size_t b = 0;
    while (b < kDurationBuckets.size() && seconds > kDurationBuckets[b]) ++b;
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    // The sum is unsigned, so a negative duration is taken as 0; cast as it is, it would wrap to a
    // huge number.
    durationNs_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())),
                          std::memory_order_relaxed);
}

void ServiceMonitor::countOrder(bool stored) {
    (stored ? ordersStored_ : ordersFailed_).fetch_add(1, std::memory_order_relaxed);
}

void ServiceMonitor::setRegionalFormat(std::string text) {
    // The text may be read by a status request on another thread, and a string cannot be replaced
    // and copied at the same time without a lock.
    std::lock_guard lock(mutex_);
    regional_ = std::move(text);
}

std::string ServiceMonitor::regionalFormat() const {
    // The copy to return is made while the lock is held, so the caller owns a text that a later
    // setRegionalFormat cannot change.
    std::lock_guard lock(mutex_);
    // Not told: what the money texts look like now.
    return regional_.empty() ? "valores como " + moneyText(Decimal{123450, 2}) : regional_;
}

ServiceMonitor::HttpCounts ServiceMonitor::http() const {
    HttpCounts h;
    // Codes that were not counted are left out, so the map holds just the codes that occurred.
    for (size_t code = 0; code < byStatus_.size(); ++code)
        if (auto n = byStatus_[code].load(std::memory_order_relaxed))
            h.byStatus[static_cast<unsigned>(code)] = n;
    // The slots hold separate counts and the result wants cumulative ones: slots of 5, 2 and 1 are
    // given as 5, 7 and 8.
    uint64_t running = 0;
    for (size_t b = 0; b < kDurationBuckets.size(); ++b) {
        running += buckets_[b].load(std::memory_order_relaxed);
        h.buckets[b] = running;
    }
    // The total is added up from the same bucket values rather than from the status counts, so it
    // cannot be smaller than the last cumulative bucket even while other threads go on counting.
    h.count = running + buckets_.back().load(std::memory_order_relaxed);
    h.sumSeconds = static_cast<double>(durationNs_.load(std::memory_order_relaxed)) / 1e9;
    return h;
}

std::string Readiness::failing() const {
    // Both checks can fail together, giving "database\njournal\n"; each name ends its own line.
    std::string s;
    if (!databaseUp) s += "database\n";
    if (!journalWritable) s += "journal\n";
    return s;
}

namespace {

// The trivial query's answer and round trip; the error text when it fails.
struct DatabaseProbe {
    bool up = false;
    std::chrono::microseconds took{0};
    std::string error;
};

DatabaseProbe probeDatabase(TdtmConexao& dtm) {
    DatabaseProbe p;
    // The steady clock is used because a change of the machine's time during the query would
    // falsify a difference of wall-clock times.
    auto start = std::chrono::steady_clock::now();
    try {
        // rdb$database is Firebird's one-row system table, so the query costs little more than the
        // round trip. A failure becomes the error text instead of leaving the probe, so a snapshot
        // can still be taken with the database down.
        dtm.FDConnection1().query("select 1 from rdb$database");
        p.up = true;
    } catch (const std::exception& e) {
        p.error = e.what();
    }
    // Measured after a failure too; the time then tells how long the attempt took to fail.
    p.took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    return p;
}

// Whether the journal file can be opened for writing now (nothing is written, and a
// missing file is not made).
bool journalWritable(const std::filesystem::path& file) {
    // The mode matters: "r+b" opens an existing file for update and keeps its content, whereas "w"
    // would empty the journal and "a" would create a missing one.
    std::FILE* f = std::fopen(file.string().c_str(), "r+b");
    if (!f) return false;
    std::fclose(f);
    return true;
}

TicketQueue* ticketQueue(ServiceModules& modules) {
    // Null both when there is no report module and when that module has no queue, so callers test
    // one pointer for either case.
    return modules.dtmRelatorio ? modules.dtmRelatorio->queue() : nullptr;
}

std::string readTail(const std::filesystem::path& file, size_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which is taken as size 0; cast directly it would become an
    // enormous length.
    auto size = static_cast<size_t>(std::max<std::streamoff>(0, in.tellg()));
    // For a file of 100000 bytes and a limit of 65536, reading starts at byte 34464; a file within
    // the limit is read from 0.
    size_t from = size > maxBytes ? size - maxBytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(size - from, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Fewer bytes than asked for may arrive, for instance when the file shrank after it was
    // measured; the unread rest would otherwise stay as zero bytes.
    text.resize(static_cast<size_t>(in.gcount()));
    if (from > 0) {
        size_t nl = text.find('\n');  // the first line is cut: leave it out
        // Without any line break in the part read, nothing is known to be a whole line and the
        // result is empty.
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    return text;
}

void replaceAll(std::string& s, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains `what` is not
    // replaced again. `what` must not be empty: an empty text is found at every position and the
    // loop would not end.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
}

bool valueEnd(char c) {
    // These characters end a masked value, so what follows stays readable: "senha=abc;porta=1"
    // becomes "senha=***;porta=1".
    return std::string_view(" \t;,&\"'").find(c) != std::string_view::npos;
}

// Masks the value after each "Basic " (any case).
void maskBasic(std::string& s) {
    // Positions are found in the lower-case copy and used in the text itself, so each replacement
    // is made in both; otherwise the offsets would drift apart after the first value whose length
    // is not 3.
    std::string lower = lowerAscii(s);
    for (size_t p = lower.find("basic "); p != std::string::npos; p = lower.find("basic ", p)) {
        size_t v = p + 6, end = v;
        while (end < s.size() && !valueEnd(s[end])) ++end;
        if (end > v) {
            s.replace(v, end - v, "***");
            lower.replace(v, end - v, "***");
        }
        // Going on from behind the word, even when no value followed it, moves the search forward
        // on each round.
        p = v;
    }
}

// Masks the value of "word=value" and "word: value" (any case, blanks around the sign).
void maskAssigned(std::string& s, std::string_view word) {
    std::string lower = lowerAscii(s);
    for (size_t p = lower.find(word); p != std::string::npos; p = lower.find(word, p + 1)) {
        // "Senha : abc, ok" becomes "Senha : ***, ok": blanks before the sign are passed here and
        // those after it below.
        size_t v = p + word.size();
        while (v < s.size() && s[v] == ' ') ++v;
        // The word without a sign is ordinary text, so "senha incorreta" stays as it is and the
        // search goes on one character further.
        if (v >= s.size() || (s[v] != '=' && s[v] != ':')) continue;
        ++v;
        while (v < s.size() && s[v] == ' ') ++v;
        size_t end = v;
        while (end < s.size() && !valueEnd(s[end])) ++end;
        if (end > v) {
            s.replace(v, end - v, "***");
            lower.replace(v, end - v, "***");
        }
    }
}

// What each printer name reaches: one that reaches nothing is down from the start
// ("fila inexistente"), one only a station shows is no printer ("somente tela": no
// state, no printer counts); and the lines the log says of them.
void tellPrinterNames(ServerStatus& s, TConfigFile& config, ServiceModules& modules) {
    // The report module must exist, which the caller checks. The lookup is taken once and serves
    // the names, the printer lines and the stations, so they are judged by the same answers.
    QueueLookup lookup = modules.dtmRelatorio->queueLookup(modules.screens);
    std::vector<NamedPrinter> names = checkPrinterNames(config, lookup);
    auto reach = [&](const std::string& queue, bool bill) {
        // The bill printer and the numbered printers may name the same queue, so the role is
        // compared too. Backups count with the numbered ones, which is why the backup test below
        // passes false. A name that is not listed gives Unknown, and that changes nothing by
        // itself.
        for (const auto& n : names)
            if (equalsNoCase(n.queue, queue) && (n.number == 0 && !n.backup) == bill)
                return n.reach;
        return Reach::Unknown;
    };
    for (auto& line : s.printers) {
        if (line.queue.empty()) continue;
        Reach r = reach(line.queue, line.number == 0);
        line.missing = r == Reach::Missing;
        line.screensOnly = r == Reach::ScreensOnly;
        // What the ticket queue said of it as a printer is cleared, not just overwritten: an empty
        // `up` makes the page show the state's word instead of a good or bad badge.
        if (line.screensOnly) {
            line.up = std::nullopt;
            line.state = reachText(r);
            line.reasons.clear();
            line.failover = std::nullopt;
        } else if (line.missing && line.up != false) {
            // Down from the start; once a ticket has failed there the queue says since when.
            line.up = false;
            // Reached for a line that was up and for one not known yet, since an empty optional
            // also differs from false. A line already down keeps the state and reasons the ticket
            // queue gave it.
            line.state = reachText(r);
            line.reasons = {reachText(r)};
        } else if (r == Reach::Unknown && line.number != 0 && line.up == true && lookup.screens &&
                   lookup.screens->shows(line.queue)) {
            // A station shows it and the spooler never said whether it prints: its
            // tickets wait on the screens, neither a printer up nor down yet.
            line.up = std::nullopt;
            line.state = "aguardando o CUPS";
            line.failover = std::nullopt;
        }
        // collectStatus takes a backup it has no status for as printing; a name that reaches
        // nothing corrects that here.
        if (!line.backup.empty() && reach(line.backup, false) == Reach::Missing) {
            line.backupUp = false;
            line.backupReason = reachText(Reach::Missing);
        }
        // The same queue also has entries in the totals by name, whose spelling may differ in
        // case, hence the comparison apart from case instead of a direct find.
        if (line.screensOnly) {
            for (auto& [name, counts] : s.queues)
                if (equalsNoCase(name, line.queue)) counts.printer = false;
            if (s.failovers)
                std::erase_if(*s.failovers,
                              [&](const auto& f) { return equalsNoCase(f.first, line.queue); });
        }
    }
    // Names are stored trimmed, and the station card trims its sources before it compares them
    // with this list.
    for (auto& st : s.stations)
        for (const auto& q : st.sources)
            if (reachOf(lookup, q) == Reach::ScreensOnly) st.screensOnly.push_back(trim(q));
    for (auto& l : printerNameLines(names, config.Telas())) s.settings.push_back(std::move(l));
}

}  // namespace

std::vector<std::string> logTail(const std::string& text, size_t count,
                                 const std::vector<std::string>& secrets) {
    constexpr size_t kLineChars = 300;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // The last line may have no line break; npos as the length then takes the rest of the
        // text.
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (trimView(line).empty()) continue;
        // "hh:mm:ss - message": an order document is a JSON value, not an event.
        size_t dash = line.find(" - ");
        // Judged by what follows the first " - ", so "10:20:30 - [1,2]" is skipped; a line without
        // that mark is judged from its own start.
        std::string_view message =
            trimView(dash == std::string::npos ? std::string_view(line)
                                               : std::string_view(line).substr(dash + 3));
        if (!message.empty() && (message.front() == '[' || message.front() == '{')) continue;
        // Done before the cut below, which counts characters and needs valid UTF-8.
        if (!isValidUtf8(line)) line = latin1ToUtf8(line);
        // Secrets first, on the whole line, so a cut never leaves part of one.
        for (const auto& secret : secrets)
            if (secret.size() >= 3) replaceAll(line, secret, "***");
        maskBasic(line);
        for (const char* word : {"senha", "password", "passwd"}) maskAssigned(line, word);
        // Counts characters and not bytes, so an accented letter is not split; the ellipsis comes
        // on top of the 300.
        if (utf8Length(line) > kLineChars) line = utf8Prefix(line, kLineChars) + "…";
        lines.push_back(std::move(line));
    }
    // Counted after the filtering, so skipped lines do not use up places: of 20 lines left and a
    // count of 12, the first 8 go and the order stays oldest first.
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

Readiness checkReadiness(ServiceModules& modules) {
    Readiness r;
    // The error text and the time are dropped here; the reason for a failure is told by the full
    // snapshot.
    r.databaseUp = probeDatabase(modules.dtmConexao).up;
    TicketQueue* queue = ticketQueue(modules);
    // Without a ticket queue nothing is journaled, so nothing can fail to be.
    r.journalWritable = !queue || journalWritable(queue->journalFile());
    return r;
}

ServerStatus collectStatus(ServiceModules& modules, const ServiceMonitor& monitor) {
    ServerStatus s;
    s.version = TMS_VERSION;
    s.startedAt = monitor.startedAt();
    s.takenAt = std::chrono::system_clock::now();
    s.localTime = formatDateTime(DateTime::now(), "dd/mm/yyyy hh:nn:ss");
    s.regionalFormat = monitor.regionalFormat();

    TConfigFile& config = modules.dtmConexao.config();
    auto& conexao = config.ConexaoLocal();
    s.database.target =
        conexao.Ip() + "/" + std::to_string(conexao.Porta()) + ":" + conexao.Caminho();
    auto probe = probeDatabase(modules.dtmConexao);
    s.database.answering = probe.up;
    s.database.queryTime = probe.took;
    // The raw error is turned into a text for the reader; an empty one means the query went
    // through or failed without a message.
    if (!probe.error.empty()) s.database.error = databaseProblemText(probe.error);
    if (auto missing = missingSettingsText(config.file().fileName()))
        s.settings.push_back(*missing);
    for (const auto& p : settingProblems(config.file())) s.settings.push_back(p.line());
    for (auto& l : config.stationSettingLines()) s.settings.push_back(std::move(l));

    TicketQueue* queue = ticketQueue(modules);
    // Stays as constructed when there is no ticket queue, so the code below reads it without
    // asking again.
    TicketQueue::Status waiting;
    if (queue) {
        s.hasJournal = true;
        s.journalFile = queue->journalFile().string();
        s.journalWritable = journalWritable(queue->journalFile());
        waiting = queue->status();
    }
    s.waiting = waiting.waiting;
    s.oldestMs = waiting.oldestMs;

    // The queues by name apart from case, as the settings spell them where they do.
    std::map<std::string, std::string> names;  // lower-case -> shown
    auto queueKey = [&](const std::string& name) {
        std::string key = lowerAscii(name);
        // emplace keeps the first spelling for a key. The settings are entered first, then the
        // waiting tickets, then the printers, so "Cozinha" in the settings and "COZINHA" in a
        // ticket share the key "cozinha" and show as "Cozinha".
        names.emplace(key, name);
        return key;
    };
    auto& restaurante = config.Restaurante();
    // The numbered printers, then the bill printer (number 0).
    std::vector<std::pair<int, std::string>> numbers;
    for (int n = 1; n <= kPrinterCount; ++n) numbers.emplace_back(n, printerQueue(restaurante, n));
    numbers.emplace_back(0, restaurante.impressoraPrevia());
    for (const auto& [n, q] : numbers)
        if (!trim(q).empty()) queueKey(trim(q));
    // Tickets may wait for a queue the settings no longer name. Entering it here gives it a row
    // and makes the lookups with at() below find their key.
    for (const auto& w : waiting.queues) queueKey(w.printer);
    // What the queue knows of each printer; a queue that serves several numbers
    // appears once per number with the same counts.
    std::vector<PrinterStatus> printers =
        queue ? queue->printerStatus() : std::vector<PrinterStatus>{};
    for (const auto& p : printers) queueKey(p.queue);

    // CUPS is asked once per distinct queue, not once per printer number; without the report
    // module the job count stays unknown instead of 0.
    std::map<std::string, ServerStatus::QueueCounts> byKey;
    for (const auto& [key, name] : names)
        byKey[key].cupsJobs =
            modules.dtmRelatorio ? modules.dtmRelatorio->activeJobs(name) : std::nullopt;
    for (const auto& w : waiting.queues) byKey[lowerAscii(w.printer)].waiting = w.waiting;
    std::map<std::string, uint64_t> failovers;
    for (const auto& p : printers) {
        auto& c = byKey[lowerAscii(p.queue)].counts;
        // The larger value and not the sum, because the same counts come once per number: a queue
        // serving numbers 1 and 2 with 40 printed gives 40, not 80.
        c.printed = std::max(c.printed, p.printed);
        c.failures = std::max(c.failures, p.failed);
        c.lastPrintedMs = std::max(c.lastPrintedMs, p.lastPrintedMs);
        auto& f = failovers[names.at(lowerAscii(p.queue))];
        f = std::max(f, p.failovers);
    }
    for (auto& [key, c] : byKey) s.queues[names.at(key)] = c;
    // Without a ticket queue the value stays empty, meaning not known, which differs from a map
    // without failovers.
    if (queue) s.failovers = failovers;

    for (const auto& [n, q] : numbers) {
        PrinterLine line;
        line.number = n;
        line.queue = trim(q);
        if (!line.queue.empty()) {
            const auto& c = byKey.at(lowerAscii(line.queue));
            line.waiting = c.waiting;
            line.cupsJobs = c.cupsJobs;
            for (const auto& w : waiting.queues)
                if (equalsNoCase(w.printer, line.queue)) line.oldestMs = w.oldestMs;
            // A numbered line is matched by its number, since the backup and state belong to that
            // entry; the bill printer has number 0 and takes the first entry with its queue name.
            auto p = std::find_if(
                printers.begin(), printers.end(), [&, number = n](const PrinterStatus& p) {
                    return number > 0 ? p.number == number : equalsNoCase(p.queue, line.queue);
                });
            if (p != printers.end()) {
                line.up = p->up;
                line.state = printerStateText(*p);
                if (!p->up) line.reasons.push_back(p->reason);
                // A printer spoken to directly says more of itself than its tickets did
                // (and sooner: it is looked at while its tickets wait).
                if (modules.dtmRelatorio)
                    for (auto& note : modules.dtmRelatorio->directPrinters().notes(line.queue))
                        if (p->up || note != p->reason) line.reasons.push_back(note);
                line.backup = p->backup;
                line.failover = p->failover;
                auto backup =
                    std::find_if(printers.begin(), printers.end(), [&](const PrinterStatus& b) {
                        return !p->backup.empty() && equalsNoCase(b.queue, p->backup);
                    });
                // A backup without an entry of its own counts as printing, because nothing is
                // known against it; one with an entry follows that entry.
                if (!p->backup.empty()) line.backupUp = backup == printers.end() || backup->up;
                if (backup != printers.end() && !backup->up) line.backupReason = backup->reason;
            }
        }
        s.printers.push_back(std::move(line));
    }

    if (modules.screens) {
        // Stations are listed even without a key, so the page can show them with their screens
        // marked as switched off.
        s.screensOn = !config.ServidorMobile().ChaveTelas().empty();
        for (const auto& st : modules.screens->status()) {
            auto& added = s.stations.emplace_back();
            added.name = st.name;
            added.sources = st.sources;
            added.screens = st.screens;
            added.open = st.open;
            added.oldestMs = st.oldestMs;
            added.lastSeenMs = st.lastSeenMs;
            added.fallback = st.fallback;
            added.onPaper = st.onPaper;
            added.unwatchedSinceMs = st.unwatchedSinceMs;
            const StationSpeed& speed = modules.screens->speed();
            added.today = speed.report(st.name, speed.todayStartMs());
            added.speed = speed.histogram(st.name);
        }
        for (const auto& p : modules.screens->passStatus())
            s.passes.push_back(
                {p.name, p.follows, p.screens, p.open, p.ready, p.oldestMs, p.lastSeenMs});
    }
    // Has to come after the lines, the queue totals, the failovers and the stations, because it
    // changes entries in each of them.
    if (modules.dtmRelatorio) tellPrinterNames(s, config, modules);

    // Reads at most the last 65536 bytes, so a large log does not slow the page, and keeps 12
    // lines. The configured passwords and the screens' key are passed along to be masked wherever
    // they occur in a line.
    s.logTail = logTail(
        readTail(modules.dtmConexao.log().currentFile(), 64 << 10), 12,
        {conexao.Senha(), config.ServidorMobile().Senha(), config.ServidorMobile().ChaveTelas()});
    return s;
}

}  // namespace tms
