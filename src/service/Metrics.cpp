// The Prometheus text format (0.0.4), written by hand: a few families, each with its
// HELP and TYPE lines, label values escaped as the format asks.
#include <charconv>

#include "service/ServerStatus.h"

namespace tms {

namespace {

// Shortest text that reads back the same, without an exponent in the usual range
// (bucket bounds read "0.0005", not "5e-04").
std::string number(double v) {
    // 64 characters are enough because the fixed form is kept to values below 1e15; a value such
    // as 1e300 would need 301 digits in that form.
    char buf[64];
    double a = v < 0 ? -v : v;
    // Zero is tested apart because it lies below 1e-6. So 0.0005 and 1500 are written plainly,
    // while 0.0000005 becomes "5e-07". A NaN fails these comparisons and takes the general form.
    bool plain = a == 0 || (a >= 1e-6 && a < 1e15);
    auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the string is built from the range up to `end`.
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Works in one pass over the input, so a backslash added for a quote is not escaped again: bar"1
// becomes bar\"1. The bytes of accented UTF-8 letters cannot equal the three characters tested and
// pass unchanged.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Keeps the fraction of a second, since the duration is held as a double.
double seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Appends to one growing text in the order of the calls. The format wants a family's samples
// together under its HELP and TYPE lines, so call family() first, then sample() for that name,
// before the next family starts.
class Writer {
  public:
    // The help text goes out unescaped, so it must hold no line break or backslash; a line break
    // would end the HELP line early.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels: name="value" pairs, values escaped here.
    void sample(std::string_view name, double value,
                std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) {
        // The labels are views, often of temporary strings such as std::to_string(code), which
        // live until the calling statement ends. They are copied into out_ here and must not be
        // kept for later.
        out_ += name;
        if (labels.size()) {
            out_ += '{';
            bool first = true;
            for (const auto& [k, v] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += k;
                out_ += "=\"";
                out_ += labelValue(v);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += number(value);
        out_ += '\n';
    }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace

// Combines the snapshot `s` with counters read from the monitor during the call. Several families
// are left out when their data is missing, so that a scrape can tell "not known" from 0.
std::string metricsText(const ServerStatus& s, const ServiceMonitor& monitor) {
    Writer w;
    w.family("tms_build_info", "gauge", "The server's version, always 1.");
    w.sample("tms_build_info", 1, {{"version", s.version}});
    w.family("tms_start_time_seconds", "gauge", "When the service started, in Unix time.");
    w.sample("tms_start_time_seconds", seconds(s.startedAt));

    w.family("tms_database_up", "gauge", "1 when the database answered a trivial query.");
    w.sample("tms_database_up", s.database.answering ? 1 : 0);
    w.family("tms_database_query_duration_seconds", "gauge",
             "Round trip of the trivial query of this scrape.");
    w.sample("tms_database_query_duration_seconds",
             std::chrono::duration<double>(s.database.queryTime).count());
    // Without a journal the family is absent; 0 is kept for a journal that exists but cannot be
    // written.
    if (s.hasJournal) {
        w.family("tms_ticket_journal_writable", "gauge",
                 "1 when the ticket journal can be written.");
        w.sample("tms_ticket_journal_writable", s.journalWritable ? 1 : 0);
    }

    w.family("tms_orders_received_total", "counter", "Orders received from the app, by result.");
    w.sample("tms_orders_received_total", static_cast<double>(monitor.ordersStored()),
             {{"result", "stored"}});
    w.sample("tms_orders_received_total", static_cast<double>(monitor.ordersFailed()),
             {{"result", "failed"}});

    // One copy serves the whole block, so the buckets, the sum and the count below come from the
    // same call.
    auto http = monitor.http();
    w.family("tms_http_requests_total", "counter", "HTTP requests answered, by status code.");
    for (const auto& [code, n] : http.byStatus)
        w.sample("tms_http_requests_total", static_cast<double>(n),
                 {{"code", std::to_string(code)}});
    w.family("tms_http_request_duration_seconds", "histogram",
             "Time from a whole request to its answer.");
    // Nothing is added up here: a bucket counts the requests that took at most `le` seconds, so
    // http.buckets must already be cumulative.
    for (size_t b = 0; b < ServiceMonitor::kDurationBuckets.size(); ++b)
        w.sample("tms_http_request_duration_seconds_bucket", static_cast<double>(http.buckets[b]),
                 {{"le", number(ServiceMonitor::kDurationBuckets[b])}});
    // The format requires a +Inf bucket equal to the histogram's count, so both are written from
    // http.count.
    w.sample("tms_http_request_duration_seconds_bucket", static_cast<double>(http.count),
             {{"le", "+Inf"}});
    w.sample("tms_http_request_duration_seconds_sum", http.sumSeconds);
    w.sample("tms_http_request_duration_seconds_count", static_cast<double>(http.count));

    // The queues are walked again for each family, because writing all the figures of one queue at
    // once would mix the families' samples.
    if (!s.queues.empty()) {
        w.family("tms_tickets_waiting", "gauge", "Kitchen tickets waiting in the journal.");
        for (const auto& [q, c] : s.queues)
            w.sample("tms_tickets_waiting", static_cast<double>(c.waiting), {{"queue", q}});
        w.family("tms_tickets_printed_total", "counter", "Tickets printed since start.");
        // A queue only a station's screens show prints nowhere: no printer counts.
        for (const auto& [q, c] : s.queues)
            if (c.printer)
                w.sample("tms_tickets_printed_total", static_cast<double>(c.counts.printed),
                         {{"queue", q}});
        w.family("tms_ticket_print_failures_total", "counter",
                 "Attempts to print a ticket that failed since start (each retry counts).");
        for (const auto& [q, c] : s.queues)
            if (c.printer)
                w.sample("tms_ticket_print_failures_total", static_cast<double>(c.counts.failures),
                         {{"queue", q}});
        w.family("tms_ticket_last_printed_timestamp_seconds", "gauge",
                 "When the queue's last ticket printed, in Unix time (queues that printed one).");
        // A time of 0 means nothing printed yet and would read as 1970, so the queue is skipped.
        // Milliseconds become seconds with their fraction: 1500 gives 1.5.
        for (const auto& [q, c] : s.queues)
            if (c.printer && c.counts.lastPrintedMs > 0)
                w.sample("tms_ticket_last_printed_timestamp_seconds",
                         static_cast<double>(c.counts.lastPrintedMs) / 1000, {{"queue", q}});
        w.family("tms_cups_jobs", "gauge", "Jobs of the queue not yet done in CUPS.");
        // An empty cupsJobs leaves the queue out, while a known count of 0 is written as 0.
        for (const auto& [q, c] : s.queues)
            if (c.printer && c.cupsJobs)
                w.sample("tms_cups_jobs", static_cast<double>(*c.cupsJobs), {{"queue", q}});
    }
    if (s.oldestMs > 0) {
        w.family("tms_tickets_oldest_age_seconds", "gauge",
                 "Age of the oldest ticket waiting, any queue.");
        // Both times are brought to seconds: a snapshot at 1000.5 and an oldest ticket at 998000
        // ms give an age of 2.5. A ticket stamped after the snapshot, as when the clock was set
        // back, would give a negative age and is written as 0.
        double age = seconds(s.takenAt) - static_cast<double>(s.oldestMs) / 1000;
        w.sample("tms_tickets_oldest_age_seconds", age < 0 ? 0 : age);
    }

    // Printer state and failovers: only where the ticket queue tells them.
    bool anyState = false;
    // Uses the same test as the first loop below, so the heading is written only when at least one
    // sample follows.
    for (const auto& p : s.printers) anyState = anyState || (p.up && !p.queue.empty());
    if (anyState) {
        w.family("tms_printer_up", "gauge", "1 when the printer prints, 0 when it is down.");
        // Printers may share a queue or a backup, and two samples with the same labels are not
        // valid in one scrape. emplace tells whether the name is new. It stands last in the
        // condition, so an entry without a state does not take the name. The map serves both
        // loops: a backup that is also a printer's own queue keeps the state written first.
        std::map<std::string, bool> seen;
        for (const auto& p : s.printers)
            if (p.up && !p.queue.empty() && seen.emplace(p.queue, true).second)
                w.sample("tms_printer_up", *p.up ? 1 : 0, {{"queue", p.queue}});
        // A backup's own state, so one left down is seen before the next outage.
        for (const auto& p : s.printers)
            if (p.backupUp && seen.emplace(p.backup, true).second)
                w.sample("tms_printer_up", *p.backupUp ? 1 : 0, {{"queue", p.backup}});
    }
    // Why, in the words the status page shows ("sem papel", "papel acabando"...).
    bool anyReason = false;
    for (const auto& p : s.printers) anyReason = anyReason || !p.reasons.empty();
    if (anyReason) {
        w.family("tms_printer_reason", "gauge",
                 "1 for each reason a printer gives now (down, or a printer spoken to directly "
                 "saying more of itself).");
        // Here the key is the queue and the reason together, so a queue may give several reasons
        // but not the same one twice. The line break between them keeps "a" with "bc" apart from
        // "ab" with "c".
        std::map<std::string, bool> seen;
        for (const auto& p : s.printers)
            for (const auto& r : p.reasons)
                if (seen.emplace(p.queue + "\n" + r, true).second)
                    w.sample("tms_printer_reason", 1, {{"queue", p.queue}, {"reason", r}});
    }
    // Tests whether the counts exist, not whether there are any: an empty set still writes the
    // heading.
    if (s.failovers) {
        w.family(
            "tms_failovers_total", "counter",
            "Times a printer's tickets began to go to its backup since start (once per outage).");
        for (const auto& [q, n] : *s.failovers)
            w.sample("tms_failovers_total", static_cast<double>(n), {{"queue", q}});
    }
    if (!s.stations.empty()) {
        w.family("tms_screens_connected", "gauge",
                 "Kitchen screens connected to the station's event stream.");
        // A pass is a station of the screens too (the same page and stream): its
        // screens and its open cards under its name.
        for (const auto& st : s.stations)
            w.sample("tms_screens_connected", static_cast<double>(st.screens),
                     {{"station", st.name}});
        // Passes share the `station` label with the stations above and nothing removes duplicates,
        // so a pass needs a name that no station has.
        for (const auto& p : s.passes)
            w.sample("tms_screens_connected", static_cast<double>(p.screens),
                     {{"station", p.name}});
        w.family("tms_screen_tickets_open", "gauge",
                 "Tickets on the station's screens not yet bumped (a pass: its cards).");
        for (const auto& st : s.stations)
            w.sample("tms_screen_tickets_open", static_cast<double>(st.open),
                     {{"station", st.name}});
        for (const auto& p : s.passes)
            w.sample("tms_screen_tickets_open", static_cast<double>(p.open), {{"station", p.name}});
        if (!s.passes.empty()) {
            w.family("tms_pass_tickets_ready", "gauge",
                     "Cards open at the pass whose every station's part is bumped.");
            for (const auto& p : s.passes)
                w.sample("tms_pass_tickets_ready", static_cast<double>(p.ready),
                         {{"station", p.name}});
        }
        // Looks ahead for a station that was seen, since the heading would otherwise stand without
        // samples.
        bool seen = false;
        for (const auto& st : s.stations) seen = seen || st.lastSeenMs > 0;
        if (seen) {
            w.family("tms_screen_last_seen_timestamp_seconds", "gauge",
                     "When a screen of the station was last seen connected, in Unix time "
                     "(stations seen since start).");
            for (const auto& st : s.stations)
                if (st.lastSeenMs > 0)
                    w.sample("tms_screen_last_seen_timestamp_seconds",
                             static_cast<double>(st.lastSeenMs) / 1000, {{"station", st.name}});
        }
        w.family("tms_screen_ticket_seconds", "histogram",
                 "From the order taken to its ticket bumped on the station's screen, since start.");
        // Writes one complete histogram per station: its buckets, then its sum and count.
        for (const auto& st : s.stations) {
            const auto& bounds = StationSpeed::bounds();
            // The counts are already cumulative and run one entry past the bounds; that last entry
            // becomes +Inf. With bounds 60 and 120 and counts 3, 5 and 6, the buckets read 3 up to
            // 60, 5 up to 120 and 6 for +Inf, and the count below is 6 as well. With no counts, no
            // bucket is written and the count is 0.
            for (size_t i = 0; i < st.speed.cumulative.size(); ++i)
                w.sample("tms_screen_ticket_seconds_bucket",
                         static_cast<double>(st.speed.cumulative[i]),
                         {{"station", st.name},
                          {"le", i < bounds.size() ? number(bounds[i]) : std::string("+Inf")}});
            w.sample("tms_screen_ticket_seconds_sum", st.speed.sum, {{"station", st.name}});
            w.sample(
                "tms_screen_ticket_seconds_count",
                static_cast<double>(st.speed.cumulative.empty() ? 0 : st.speed.cumulative.back()),
                {{"station", st.name}});
        }
    }
    return w.take();
}

}  // namespace tms
