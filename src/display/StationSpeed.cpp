/*
 * Times each bump from the taking of the order and answers counts, medians and p90s from memory,
 * with a record log behind it. The constructor replays the log through apply into samples_;
 * afterwards record appends to the log and then updates samples_ and sinceStart_, whose histograms
 * begin empty at each run. record, report and histogram put the station in lower case, so they
 * meet at one key, and mutex_ guards what they share.
 */
#include "display/StationSpeed.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "model/ObjectDocument.h"

namespace tms {

namespace {

constexpr RecordLog::Format kFormat{"TLD1", "Arquivo do desempenho das telas"};
constexpr char kBump = 'B';

int localHour(int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_hour;
}

// Median and nearest-rank p90 of the durations (seconds), sorted here.
StationSpeed::Figures figuresOf(std::vector<double>& seconds) {
    StationSpeed::Figures f;
    f.count = seconds.size();
    if (seconds.empty()) return f;
    std::sort(seconds.begin(), seconds.end());
    const size_t n = seconds.size();
    f.median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    // Rank ceil(0.9 n) counted from 1: of 10 durations the 9th, of 5 the 5th, of 1 the only one.
    // An empty list has already returned, so the index cannot fall below 0.
    f.p90 = seconds[static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1];
    return f;
}

std::string bumpRecord(const std::string& station, uint64_t ticket, int64_t createdMs,
                       int64_t bumpedMs) {
    return RecordLog::encode(
        kFormat.magic, kBump, ticket,
        toJsonText(Json{{"st", station}, {"id", ticket}, {"c", createdMs}, {"b", bumpedMs}}));
}

}  // namespace

StationSpeed::StationSpeed(const std::filesystem::path& folder, RecordLog::Log log, Clock now)
    : now_(now ? std::move(now) : Clock(nowMs)),
      records_(folder / kFileName, kFormat, log, [this](const RecordLog::Record& r) { apply(r); }) {
    std::unique_lock lock(mutex_);
    forgetOld();
    liveBytes_ = liveRecords().size();
    if (records_.worthRewriting(liveBytes_)) records_.compact(liveRecords(), lock);
}

// A later record of the same ticket replaces the earlier one, so replaying in file order leaves
// the last bump. Takes no lock: it runs while the constructor is still building records_.
void StationSpeed::apply(const RecordLog::Record& r) {
    if (r.type != kBump) throw AppError("registro desconhecido");
    Json j = Json::parse(r.payload);
    samples_[{j.at("st").get<std::string>(), j.at("id").get<uint64_t>()}] =
        Sample{j.at("c").get<int64_t>(), j.at("b").get<int64_t>()};
}

// Forgets the tickets taken before the kept days. With mutex_ held.
void StationSpeed::forgetOld() {
    const int64_t from = keptFromMs();
    std::erase_if(samples_, [from](const auto& kv) { return kv.second.createdMs < from; });
}

std::string StationSpeed::liveRecords() const {
    std::string out;
    for (const auto& [key, s] : samples_)
        out += bumpRecord(key.first, key.second, s.createdMs, s.bumpedMs);
    return out;
}

void StationSpeed::record(const std::string& station, uint64_t ticket, int64_t createdMs,
                          int64_t bumpedMs) {
    const std::string key = lowerAscii(station);
    std::string bytes = bumpRecord(key, ticket, createdMs, bumpedMs);
    std::unique_lock lock(mutex_);
    // The file comes first: if this throws, the samples and the histogram stay as they were.
    records_.append(bytes);
    auto [it, added] = samples_.insert_or_assign({key, ticket}, Sample{createdMs, bumpedMs});
    // A ticket bumped again leaves its former record dead in the file, so the live size is not
    // raised.
    if (added) liveBytes_ += bytes.size();
    const double seconds = static_cast<double>(std::max<int64_t>(0, bumpedMs - createdMs)) / 1000;
    Histogram& h = sinceStart_[key];
    if (h.cumulative.empty()) h.cumulative.assign(bounds().size() + 1, 0);
    // The counters are cumulative: 200 s raises those of 300 and up and the last one, 9 of the 12,
    // and leaves 60, 120 and 180 alone.
    for (size_t i = 0; i < h.cumulative.size(); ++i)
        if (i == bounds().size() || seconds <= bounds()[i]) ++h.cumulative[i];
    h.sum += seconds;
    // Old days leave the file whenever it is rewritten by the record log's rule.
    if (records_.worthRewriting(liveBytes_)) {
        forgetOld();
        std::string live = liveRecords();
        if (records_.compact(live, lock)) liveBytes_ = live.size();
    }
}

StationSpeed::Report StationSpeed::report(const std::string& station, int64_t fromMs) const {
    const std::string key = lowerAscii(station);
    std::vector<double> all;
    std::array<std::vector<double>, 24> hours;
    {
        std::lock_guard lock(mutex_);
        // Samples older than the kept days stay in memory until a rewrite, so they are cut off
        // here too.
        const int64_t from = std::max(fromMs, keptFromMs());
        // The map sorts by station, then ticket, so 0 finds the station's first ticket and the
        // walk ends at the next station.
        for (auto it = samples_.lower_bound({key, 0});
             it != samples_.end() && it->first.first == key; ++it) {
            const Sample& s = it->second;
            if (s.createdMs < from) continue;
            double seconds =
                static_cast<double>(std::max<int64_t>(0, s.bumpedMs - s.createdMs)) / 1000;
            all.push_back(seconds);
            hours[static_cast<size_t>(localHour(s.createdMs))].push_back(seconds);
        }
    }
    Report r;
    r.all = figuresOf(all);
    for (size_t h = 0; h < 24; ++h) r.hours[h] = figuresOf(hours[h]);
    return r;
}

namespace {
// Local midnight `daysBack` days before the day of `ms`.
int64_t midnight(int64_t ms, int daysBack) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // May fall to 0 or below, which mktime carries into the month before: 3 March less 6 is day
    // -3, 25 February in a common year.
    tm.tm_mday -= daysBack;
    // Lets mktime work out whether summer time held on that day, which may differ from the day of
    // ms.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}
}  // namespace

int64_t StationSpeed::todayStartMs() const {
    return midnight(now_(), 0);
}

int64_t StationSpeed::keptFromMs() const {
    return midnight(now_(), kDays - 1);
}

const std::vector<double>& StationSpeed::bounds() {
    static const std::vector<double> b{60, 120, 180, 300, 450, 600, 900, 1200, 1800, 2700, 3600};
    return b;
}

StationSpeed::Histogram StationSpeed::histogram(const std::string& station) const {
    std::lock_guard lock(mutex_);
    auto it = sinceStart_.find(lowerAscii(station));
    if (it != sinceStart_.end()) return it->second;
    // A station with no bump yet gets zeros at full length, so callers find the same 12 counters.
    Histogram h;
    h.cumulative.assign(bounds().size() + 1, 0);
    return h;
}

}  // namespace tms
