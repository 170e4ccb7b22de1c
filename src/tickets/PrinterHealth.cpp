/*
 * Keeps one record per queue and turns job outcomes into up or down, retry times and the queue the
 * next ticket goes to. A failure opens an outage and sets the first retry; until that time passes,
 * target answers the backup if it is usable. Sending a ticket to a queue that is down is reported
 * through tried, which moves the time on, and a completed ticket ends the outage. Outages can
 * outlive the process as text through saved, read and restore; counts and timers are not carried
 * over.
 */
#include "tickets/PrinterHealth.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/DateTime.h"
#include "base/Text.h"

namespace tms {

PrinterHealth::Clocks PrinterHealth::systemClocks() {
    return {[] { return Clock::now(); }, [] { return nowMs(); }};
}

std::chrono::seconds PrinterHealth::backoff(int n) {
    // The clamp keeps the shift between 0 and 4 however many tries were counted. n = 0 gives 2 s,
    // 1 gives 4 s, 3 gives 16 s; 4 gives 32 s, which the cap cuts to 30.
    return std::min(std::chrono::seconds(2 << std::clamp(n, 0, 4)), std::chrono::seconds(30));
}

PrinterHealth::PrinterHealth(Clocks clocks, std::function<std::string(const std::string&)> backupOf,
                             std::function<std::chrono::seconds()> printLimit)
    : clocks_(std::move(clocks)),
      backupOf_(std::move(backupOf)),
      printLimit_(std::move(printLimit)) {}

PrinterHealth::State& PrinterHealth::at(const std::string& queue) {
    // Spellings that differ only in case share one record, named as first seen. Map nodes do not
    // move, so the reference holds until forget erases the entry.
    auto [it, added] = printers_.try_emplace(lowerAscii(queue));
    if (added) it->second.name = queue;
    return it->second;
}

// Looks up without inserting, so merely asking about a queue never makes it appear in all().
const PrinterHealth::State* PrinterHealth::find(const std::string& queue) const {
    auto it = printers_.find(lowerAscii(queue));
    return it == printers_.end() ? nullptr : &it->second;
}

std::string PrinterHealth::backupOf(const std::string& queue) const {
    return backupOf_ ? trim(backupOf_(queue)) : std::string();
}

bool PrinterHealth::due(const State& s) const {
    return !s.retryAt || clocks_.now() >= *s.retryAt;
}

void PrinterHealth::failed(const std::string& queue, const Reason& reason,
                           const std::string& detail, std::vector<Change>& out) {
    State& s = at(queue);
    ++s.failed;
    // The failure is already counted here, so a repeat with the same reason raises the count but
    // adds no change.
    if (s.down && s.reason == reason) return;  // no news
    // Only the step from up to down starts the timers. A new reason within the same outage is
    // reported, but sinceMs, tries and retryAt stay as they are.
    if (!s.down) {
        s.down = true;
        s.sinceMs = clocks_.wallMs();
        s.tries = 0;
        s.retryAt = clocks_.now() + backoff(0);
    }
    s.reason = reason;
    std::string backup = backupOf(s.name);
    out.push_back({s.name, true, reason, s.sinceMs, usable(backup) ? backup : "", detail});
}

void PrinterHealth::printed(const std::string& queue, std::vector<Change>& out) {
    State& s = at(queue);
    ++s.printed;
    s.lastPrintedMs = clocks_.wallMs();
    if (!s.down) return;
    // Pushed before the resets below, because it carries the reason and the start of the outage
    // that is ending.
    out.push_back({s.name, false, s.reason, s.sinceMs, "", ""});
    s.down = false;
    s.reason = {};
    s.sinceMs = 0;
    s.retryAt.reset();
    s.tries = 0;
    s.diverting = false;
}

void PrinterHealth::printedEarlier(const std::string& queue) {
    ++at(queue).printed;
}

std::string PrinterHealth::target(const std::string& own) const {
    const State* s = find(own);
    // A printer that is due gets its own ticket even when the backup is usable; otherwise nothing
    // would be sent to it to show that it prints again.
    if (!s || !s->down || due(*s)) return own;
    std::string backup = backupOf(own);
    return usable(backup) ? backup : own;
}

void PrinterHealth::tried(const std::string& queue) {
    State& s = at(queue);
    if (!s.down) return;
    // Counted first, so without a backup the first try is followed by backoff(1), 4 s; backoff(0)
    // was used when the outage began. With a usable backup and a limit of 60 s the wait is 3 x 60
    // = 180 s. Without this call the printer would stay due and target would keep choosing it.
    ++s.tries;
    s.retryAt =
        clocks_.now() + (usable(backupOf(s.name)) ? kProbeEvery * printLimit_() : backoff(s.tries));
}

void PrinterHealth::probeLater(const std::string& queue) {
    State& s = at(queue);
    // Moves only the time; tries is left alone, so a later backoff does not grow because of it.
    if (s.down) s.retryAt = clocks_.now() + kProbeEvery * printLimit_();
}

void PrinterHealth::diverted(const std::string& own) {
    State& s = at(own);
    // The flag holds until printed clears it, so ten tickets diverted in one outage count as one
    // failover.
    if (s.diverting) return;
    s.diverting = true;
    ++s.failovers;
}

bool PrinterHealth::usable(const std::string& backup) const {
    if (trimView(backup).empty()) return false;
    // A queue never seen counts as up. The name is looked up as given, so pass it trimmed, as
    // backupOf returns it.
    const State* s = find(backup);
    return !s || !s->down || due(*s);
}

bool PrinterHealth::down(const std::string& queue) const {
    const State* s = find(queue);
    return s && s->down;
}

// The time returned may already have passed, which means that a printer is due now.
std::optional<PrinterHealth::Clock::time_point> PrinterHealth::nextRetry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, s] : printers_)
        if (s.down && s.retryAt && (!next || *s.retryAt < *next)) next = s.retryAt;
    return next;
}

PrinterHealth::State PrinterHealth::state(const std::string& queue) const {
    if (const State* s = find(queue)) return *s;
    State blank;
    blank.name = queue;
    return blank;
}

std::vector<PrinterHealth::State> PrinterHealth::all() const {
    std::vector<State> out;
    for (const auto& [key, s] : printers_) out.push_back(s);
    return out;
}

void PrinterHealth::restore(const std::vector<State>& states) {
    for (const auto& saved : states) {
        if (!saved.down) continue;
        State& s = at(saved.name);
        // Only the facts of the outage are taken over, not the counts. The retry time is set anew
        // because a steady clock reading has no meaning in another run.
        s.down = true;
        s.reason = saved.reason;
        s.sinceMs = saved.sinceMs;
        // With a backup its tickets go there at once, and it is tried again later.
        s.retryAt = clocks_.now();
        if (usable(backupOf(s.name))) s.retryAt = clocks_.now() + kProbeEvery * printLimit_();
    }
}

bool PrinterHealth::forget(const std::string& queue) {
    return printers_.erase(lowerAscii(queue)) > 0;
}

std::string PrinterHealth::saved() const {
    std::string out;
    for (const auto& [key, s] : printers_) {
        if (!s.down) continue;
        // The fault is written as its number, so reordering the enumerators would change what
        // stored text means. dump escapes line breaks inside strings, which keeps each printer on
        // one line.
        nlohmann::json line = {{"queue", s.name},
                               {"fault", static_cast<int>(s.reason.fault)},
                               {"words", s.reason.words},
                               {"since", s.sinceMs}};
        out += line.dump() + "\n";
    }
    return out;
}

std::vector<PrinterHealth::State> PrinterHealth::read(const std::string& text) {
    std::vector<State> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // With exceptions turned off, text that does not parse gives a discarded value, which the
        // is_object test below rejects.
        auto line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        // A line that does not read (a cut write) is no state: the printer is looked at anew.
        if (!line.is_object() || !line.contains("queue") || !line["queue"].is_string()) continue;
        State s;
        s.name = line["queue"].get<std::string>();
        s.down = true;
        int fault = line.value("fault", 0);
        // Checked before the cast, so no value outside the enumerators gets into a State. The
        // upper bound relies on JobFailed staying the last one.
        if (fault < 0 || fault > static_cast<int>(Fault::JobFailed)) continue;
        s.reason = {static_cast<Fault>(fault), line.value("words", std::string())};
        s.sinceMs = line.value("since", int64_t{0});
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tms
