// The texts of the monitoring pages from a snapshot made by hand: the log lines
// shown, the metrics (checked by promtool) and the escaping of the status page.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "service/ServerStatus.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

// Each row of the table gives a raw log, the count of lines asked for and the lines logTail must
// return, oldest first. All rows share one list of secrets, and the row's name is printed when it
// fails.
TEST(StatusLogTail, ShowsTheLastEventsWithSecretsMasked) {
    struct Case {
        const char* name;
        std::string log;
        size_t count;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> secrets = {"segredo123", "xy", ""};
    const Case cases[] = {
        {"the last lines, CR LF or LF",
         "10:00:00 - um\r\n10:00:01 - dois\r\n10:00:02 - três\n",
         2,
         {"10:00:01 - dois", "10:00:02 - três"}},
        {"order documents and blank lines left out",
         "10:00:00 - [{\"mesa\":1}]\r\n10:00:01 - Erro ao imprimir: fila\r\n\r\n"
         "10:00:02 - {\"a\":1}\r\n",
         5,
         {"10:00:01 - Erro ao imprimir: fila"}},
        {"a given secret anywhere",
         "10:00:00 - falhou com segredo123 no meio; segredo123\r\n",
         5,
         {"10:00:00 - falhou com *** no meio; ***"}},
        {"secrets shorter than 3 bytes are not masked (they would hide every word)",
         "10:00:00 - xyz\r\n",
         5,
         {"10:00:00 - xyz"}},
        {"assigned passwords and Basic tokens",
         "10:00:00 - senha=abc; Password : def, SENHA:ghi senha do app\r\n"
         "10:00:01 - Authorization: basic dXNlcjpwYXNz fim\r\n",
         5,
         {"10:00:00 - senha=***; Password : ***, SENHA:*** senha do app",
          "10:00:01 - Authorization: basic *** fim"}},
        {"a Latin-1 line is shown as UTF-8", "10:00:00 - n\xe3o\r\n", 5, {"10:00:00 - não"}},
    };
    // The count is an upper limit: the second row asks for 5, but once the two JSON lines and the
    // blank one are dropped a single line comes back.
    for (const auto& c : cases) EXPECT_EQ(logTail(c.log, c.count, secrets), c.expected) << c.name;

    // A long line is cut on a character boundary.
    auto lines = logTail("10:00:00 - " + std::string(400, 'a') + "ção\r\n", 5, {});
    // An ASSERT, not an EXPECT, because the next check reads lines[0], which needs an element to
    // be there.
    ASSERT_EQ(lines.size(), 1u);
    // The prefix "10:00:00 - " has 11 characters, so with 289 of the 400 letters the kept text is
    // 300 long, and the ellipsis comes on top of that.
    EXPECT_EQ(lines[0], "10:00:00 - " + std::string(289, 'a') + "…");
}

namespace {

// A snapshot with everything filled, also what the ticket queue does not tell yet.
ServerStatus fullSnapshot() {
    ServerStatus s;
    s.version = "9.8.7";
    // 3725 s is 1 h 2 min 5 s, which the page must show as "1 h 02 min". The odd 5 seconds leave
    // slack, so the two separate clock readings cannot tip the minute over.
    s.startedAt = std::chrono::system_clock::now() - std::chrono::seconds(3725);
    s.takenAt = std::chrono::system_clock::now();
    s.localTime = "15/07/2024 20:31:00";
    s.regionalFormat = "pt_BR.UTF-8 (valores como 1.234,50)";
    // The same 870 µs is expected as 0.00087 seconds in the metrics and, rounded with a decimal
    // comma, as "0,9 ms" on the page. The angle brackets in the path test the HTML escaping.
    s.database = {"127.0.0.1/3050:/dados/<base>.fdb", true, std::chrono::microseconds(870), ""};
    s.hasJournal = true;
    s.journalWritable = true;
    s.journalFile = "/opt/tms/TicketQueue/tickets.journal";
    // Quotes and the backslash need escaping in metric labels, quotes and angle brackets in HTML.
    // The one name serves as printer, queue and station, so each of those places is tested with
    // it.
    const std::string odd = "Sala \"VIP\" \\ <b>";
    // The values are positional and must follow the order of PrinterLine's fields. The false
    // before the status text is expected as tms_printer_up 0, and the reason in braces gets its
    // own tms_printer_reason sample.
    PrinterLine cozinha{
        1,    "Cozinha",    3, 1, 2, false, "sem papel desde 20:31", {"sem papel"}, "Bar",
        true, std::nullopt, ""};
    PrinterLine sala{
        2,     odd,          0, 0, std::nullopt, true, "imprimindo normalmente", {}, "",
        false, std::nullopt, ""};
    PrinterLine none{
        3, "", 0, 0, std::nullopt, std::nullopt, "", {}, "", std::nullopt, std::nullopt, ""};
    s.printers = {cozinha, sala, none};
    s.waiting = 3;
    s.oldestMs = 1;
    s.queues["Cozinha"].waiting = 3;
    s.queues["Cozinha"].cupsJobs = 2;
    // These come out as 5 printed, 7 failures and the time of the last print; the milliseconds
    // 1721086260000 must appear as 1721086260 seconds.
    s.queues["Cozinha"].counts = {5, 7, 1721086260000};
    s.queues[odd] = {};
    // The map sits in an optional, so a test can reset it to stand for unknown failovers, which
    // differs from a count of zero.
    s.failovers = std::map<std::string, uint64_t>{{"Cozinha", 1}};
    auto& station = s.stations.emplace_back();
    station.name = odd;
    station.sources = station.screensOnly = {"TelaGrelha"};
    station.open = 2;
    station.oldestMs = 1;
    station.lastSeenMs = 1721086260000;
    s.logTail = {"20:31:00 - <script>alert(1)</script>"};
    return s;
}

// Runs the metrics through promtool, which reads them on standard input, and returns the result of
// the run, with what it printed in output. The path goes between single quotes in a shell command,
// so it must not contain one itself. The temporary directory has to outlive the call.
int promtool(const std::string& text, std::string& output) {
    TempDir dir;
    writeFile(dir.path() / "m.txt", text);
    return runCapturing("promtool check metrics < '" + (dir.path() / "m.txt").string() + "'",
                        output);
}

}  // namespace

TEST(StatusMetrics, EveryFamilyPassesPromtoolWithOddQueueNames) {
    ServiceMonitor monitor;
    // The three durations fall in different histogram buckets, which are cumulative: 300 µs counts
    // from le="0.0005" on, 30 ms from le="0.05", while 5 s is above 2.5. Hence the expected 1, 2,
    // still 2, and 3 at +Inf.
    monitor.countRequest(200, std::chrono::microseconds(300));
    monitor.countRequest(200, std::chrono::milliseconds(30));
    monitor.countRequest(503, std::chrono::seconds(5));
    monitor.countOrder(true);
    std::string text = metricsText(fullSnapshot(), monitor);
    std::string out;
    EXPECT_EQ(promtool(text, out), 0) << out << text;
    // Silence is required besides exit code 0, so a mere remark from promtool also fails the test.
    EXPECT_EQ(out, "") << text;

    // Each sample ends in a newline so that its value is matched whole; without it, "} 1" would
    // also be found in "} 10".
    for (const char* line : {
             "tms_build_info{version=\"9.8.7\"} 1\n",
             "tms_http_requests_total{code=\"200\"} 2\n",
             "tms_http_requests_total{code=\"503\"} 1\n",
             "tms_http_request_duration_seconds_bucket{le=\"0.0005\"} 1\n",
             "tms_http_request_duration_seconds_bucket{le=\"0.05\"} 2\n",
             "tms_http_request_duration_seconds_bucket{le=\"2.5\"} 2\n",
             "tms_http_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
             "tms_http_request_duration_seconds_count 3\n",
             "tms_orders_received_total{result=\"stored\"} 1\n",
             "tms_database_query_duration_seconds 0.00087\n",
             "tms_tickets_waiting{queue=\"Cozinha\"} 3\n",
             "tms_tickets_printed_total{queue=\"Cozinha\"} 5\n",
             "tms_ticket_print_failures_total{queue=\"Cozinha\"} 7\n",
             "tms_ticket_last_printed_timestamp_seconds{queue=\"Cozinha\"} 1721086260\n",
             "tms_cups_jobs{queue=\"Cozinha\"} 2\n",
             "tms_printer_up{queue=\"Cozinha\"} 0\n",
             "tms_printer_up{queue=\"Sala \\\"VIP\\\" \\\\ <b>\"} 1\n",
             "tms_failovers_total{queue=\"Cozinha\"} 1\n",
             "tms_screen_last_seen_timestamp_seconds{station=\"Sala \\\"VIP\\\" \\\\ <b>\"} "
             "1721086260\n",
             "tms_printer_reason{queue=\"Cozinha\",reason=\"sem papel\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// An unknown state must not turn into 0, which would read as a printer that is down. The search
// covers the whole text, so the family's name may not appear in a header line either.
TEST(StatusMetrics, UnknownPrinterStateAndFailoversAreLeftOut) {
    ServerStatus s = fullSnapshot();
    for (auto& p : s.printers) p.up.reset();
    s.failovers.reset();
    ServiceMonitor monitor;
    std::string text = metricsText(s, monitor);
    EXPECT_EQ(text.find("tms_printer_up"), std::string::npos);
    EXPECT_EQ(text.find("tms_failovers_total"), std::string::npos);
    std::string out;
    EXPECT_EQ(promtool(text, out), 0) << out << text;
}

// In HTML the backslash of the odd name stays as it is, unlike in the metrics, while quotes and
// angle brackets become entities. The 15 passed to statusPage must come back as the refresh
// interval.
TEST(StatusPageText, EscapesWhatItShowsAndShowsTheKnownState) {
    std::string page = statusPage(fullSnapshot(), 15);
    for (const char* part : {
             "<meta http-equiv=\"refresh\" content=\"15\">",
             "no ar há <span id=\"uptime\">1 h 02 min</span>",
             "Sala &quot;VIP&quot; \\ &lt;b&gt;",
             "&lt;script&gt;alert(1)&lt;/script&gt;",
             "/dados/&lt;base&gt;.fdb",
             "0,9 ms",
             "sem papel desde 20:31",
             "em vigor",
             "3 pedidos, o mais antigo há ",
             "não configurada",
         })
        EXPECT_NE(page.find(part), std::string::npos) << part;
    EXPECT_EQ(page.find("{{"), std::string::npos);            // every part of the template filled
    EXPECT_EQ(page.find("Configuração"), std::string::npos);  // nothing to tell
    // The snapshot carries these tags in a log line and in the odd name, so finding one unescaped
    // means that some place on the page skipped the escaping.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);  // nothing from outside
    EXPECT_EQ(page.find("https://"), std::string::npos);
}

TEST(StatusPageText, SettingsProblemsAreListedEscaped) {
    ServerStatus s = fullSnapshot();
    s.settings = {"Configuração [SERVIDOR_MOBILE] Porta=\"<18O80>\" não é uma porta; usado: 8080."};
    std::string page = statusPage(s, 15);
    // The heading, list markup and line breaks are matched literally, so a change of whitespace in
    // that part of the template breaks this check.
    EXPECT_NE(page.find("<section id=\"settings\">\n<h2>Configuração</h2>\n<ul>\n<li>Configuração "
                        "[SERVIDOR_MOBILE] Porta=&quot;&lt;18O80&gt;&quot; não é uma porta; usado: "
                        "8080.</li>"),
              std::string::npos)
        << page;
    // The problems must stand above the log on the page.
    EXPECT_LT(page.find("id=\"settings\""), page.find("id=\"log\""));
}
