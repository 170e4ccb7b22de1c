/*
 * Turns a signed count of local milliseconds into calendar fields, Firebird's date and time
 * numbers, ISO 8601 text and patterned text, and reads the first three back. fromParts and parts
 * do the day arithmetic without any time zone, and the formatters start from parts. The zone
 * enters through localtime_r and mktime alone: when the clock is read, when an offset is written,
 * and when text longer than 19 characters is read. No call leaves state behind for the next.
 */
#include "base/DateTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/Errors.h"

namespace tms {

namespace {
using namespace std::chrono;
constexpr int64_t kMsPerDay = 86'400'000;
const sys_days kZeroDay = sys_days{year{1899} / December / 30};
// The two epochs lie 15018 days apart, which is the Firebird date of the zero day.
const sys_days kFirebirdEpoch = sys_days{year{1858} / November / 17};

// Rounds down where plain division rounds toward zero, so moments before an epoch fall in the day
// or second before it: -1 ms over kMsPerDay gives day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Seconds east of UTC of the local time zone at the given UTC moment.
long offsetAtUtc(time_t t) {
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_gmtoff;
}

// Local calendar moment -> UTC seconds, as mktime resolves it.
time_t localToUtc(const DateTimeParts& p) {
    struct tm t {};
    t.tm_year = p.year - 1900;
    t.tm_mon = p.month - 1;
    t.tm_mday = p.day;
    t.tm_hour = p.hour;
    t.tm_min = p.minute;
    t.tm_sec = p.second;
    // -1 lets mktime work out whether summer time applies; a fixed 0 or 1 could shift the result
    // by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Accepts exactly n decimal digits at pos, with no sign or blank. On failure out may hold a
// partial value, so callers use it only after true.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

[[noreturn]] void invalid(const std::string& text) {
    throw ConversionError("Invalid parameter \"" + text +
                          "\". Hint: DateTime parameters must be formatted in ISO8601 (e.g. "
                          "2010-10-12T10:12:23)");
}
}  // namespace

// The date is not checked here, so the month must be 1 to 12. 1899-12-31 01:00:00.005 becomes
// 86,400,000 + 3,600,000 + 5 = 90,000,005.
DateTime DateTime::fromParts(const DateTimeParts& p) {
    sys_days d = sys_days{year{p.year} / month{static_cast<unsigned>(p.month)} /
                          day{static_cast<unsigned>(p.day)}};
    int64_t days = (d - kZeroDay).count();
    return DateTime(days * kMsPerDay + ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 +
                    p.msec);
}

DateTime DateTime::fromParts(int y, int mo, int d, int h, int mi, int s, int ms) {
    return fromParts(DateTimeParts{y, mo, d, h, mi, s, ms});
}

int64_t nowMs() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string localClockText(int64_t epochMs, bool withSeconds) {
    time_t secs = static_cast<time_t>(floorDiv(epochMs, 1000));
    struct tm lt {};
    localtime_r(&secs, &lt);
    char text[16];
    std::strftime(text, sizeof text, withSeconds ? "%H:%M:%S" : "%H:%M", &lt);
    return text;
}

DateTime DateTime::now() {
    // One reading supplies both the seconds and the milliseconds, so they cannot disagree across a
    // second's boundary.
    const int64_t ms = nowMs();
    time_t secs = static_cast<time_t>(floorDiv(ms, 1000));
    struct tm lt {};
    localtime_r(&secs, &lt);
    return fromParts(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                     static_cast<int>(ms - floorDiv(ms, 1000) * 1000));
}

DateTimeParts DateTime::parts() const {
    int64_t days = floorDiv(ms_, kMsPerDay);
    // Rounding days down keeps rest between 0 and 86,399,999 even before the zero date: ms_ = -1
    // reads as 1899-12-29 23:59:59.999.
    int64_t rest = ms_ - days * kMsPerDay;
    year_month_day ymd{kZeroDay + sys_days::duration{days}};
    DateTimeParts p;
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    p.hour = static_cast<int>(rest / 3'600'000);
    p.minute = static_cast<int>(rest / 60'000 % 60);
    p.second = static_cast<int>(rest / 1000 % 60);
    p.msec = static_cast<int>(rest % 1000);
    return p;
}

int32_t DateTime::firebirdDate() const {
    int64_t days = floorDiv(ms_, kMsPerDay);
    return static_cast<int32_t>(days + (kZeroDay - kFirebirdEpoch).count());
}

uint32_t DateTime::firebirdTime() const {
    int64_t days = floorDiv(ms_, kMsPerDay);
    // Noon is 43,200,000 ms, hence 432,000,000 units; a whole day stays below 864,000,000 and fits
    // 32 bits.
    return static_cast<uint32_t>((ms_ - days * kMsPerDay) * 10);
}

DateTime DateTime::fromFirebird(int32_t date, uint32_t time) {
    int64_t days = date - (kZeroDay - kFirebirdEpoch).count();
    // Units finer than a millisecond are dropped: 12345 becomes 1234 ms.
    return DateTime(days * kMsPerDay + time / 10);
}

std::string toIso8601(const DateTime& dt) {
    DateTimeParts p = dt.parts();
    // The offset is the one in force at dt, not today's, so summer and winter dates can differ.
    long off = offsetAtUtc(localToUtc(p));
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month,
                          p.day, p.hour, p.minute, p.second, p.msec);
    std::string s(buf, static_cast<size_t>(n));
    if (off == 0) return s + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is split off so that both divisions work on a positive number: -12600 is written as
    // -03:30.
    long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
    return s + buf;
}

DateTime fromIso8601(const std::string& text) {
    // Checked first, because the fixed positions up to 18 are read below.
    if (text.size() < 19) invalid(text);
    DateTimeParts p;
    bool ok = digits(text, 0, 4, p.year) && text[4] == '-' && digits(text, 5, 2, p.month) &&
              text[7] == '-' && digits(text, 8, 2, p.day) && (text[10] == 'T' || text[10] == ' ') &&
              digits(text, 11, 2, p.hour) && text[13] == ':' && digits(text, 14, 2, p.minute) &&
              text[16] == ':' && digits(text, 17, 2, p.second);
    if (!ok || p.month < 1 || p.month > 12 || p.day < 1 || p.hour > 23 || p.minute > 59 ||
        p.second > 59)
        invalid(text);
    // Rejects days the month lacks, such as 30 February, or 29 February outside a leap year.
    if (!year_month_day{year{p.year} / month{static_cast<unsigned>(p.month)} /
                        day{static_cast<unsigned>(p.day)}}
             .ok())
        invalid(text);
    if (text.size() == 19) return DateTime::fromParts(p);

    size_t i = 19;
    if (text[i] == '.') {
        size_t start = ++i;
        int frac = 0, scale = 1;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits past the third are skipped, not rounded: ".5" gives 5 * (1000 / 10) = 500,
            // ".1239" gives 123.
            if (i - start < 3) {
                frac = frac * 10 + (text[i] - '0');
                scale *= 10;
            }
            ++i;
        }
        if (i == start) invalid(text);
        p.msec = frac * (1000 / scale);
    }
    long offset = 0;  // seconds east of UTC written in the text
    if (i < text.size()) {
        if (text[i] == 'Z' && i + 1 == text.size()) {
            offset = 0;
        } else if ((text[i] == '+' || text[i] == '-') && text.size() == i + 6 &&
                   text[i + 3] == ':') {
            int hh, mm;
            if (!digits(text, i + 1, 2, hh) || !digits(text, i + 4, 2, mm) || hh > 23 || mm > 59)
                invalid(text);
            // "-03:00" gives -10800; subtracting it below turns 12:30 into 15:30 UTC.
            offset = (hh * 3600L + mm * 60L) * (text[i] == '-' ? -1 : 1);
        } else {
            invalid(text);
        }
    }
    // Written moment -> UTC -> local calendar time.
    int64_t days = (sys_days{year{p.year} / month{static_cast<unsigned>(p.month)} /
                             day{static_cast<unsigned>(p.day)}} -
                    sys_days{year{1970} / January / 1})
                       .count();
    time_t utc =
        static_cast<time_t>(days * 86400 + p.hour * 3600L + p.minute * 60L + p.second - offset);
    struct tm lt {};
    localtime_r(&utc, &lt);
    return DateTime::fromParts(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                               lt.tm_sec, p.msec);
}

std::string formatDateTime(const DateTime& dt, const std::string& pattern) {
    DateTimeParts p = dt.parts();
    std::string out;
    char buf[16];
    // Set by an hour run and read by the next m run: in "dd/mm/yyyy hh:mm" the first mm is the
    // month, the second the minutes.
    bool afterHour = false;
    for (size_t i = 0; i < pattern.size();) {
        auto run = [&](char c) {
            size_t n = 0;
            while (i + n < pattern.size() && (pattern[i + n] | 0x20) == c) ++n;
            return n;
        };
        // Setting bit 0x20 lowers a letter, so patterns match in either case.
        char c = static_cast<char>(pattern[i] | 0x20);
        size_t n = (c >= 'a' && c <= 'z') ? run(c) : 0;
        auto put = [&](int v, int width) {
            std::snprintf(buf, sizeof buf, "%0*d", width, v);
            out += buf;
        };
        // Separators have n = 0 and leave the flag standing, while any other letter ends the link
        // to the hour.
        if (n && c != 'h' && c != 'm') afterHour = false;
        if (c == 'd' && n) {
            put(p.day, n >= 2 ? 2 : 1);
        } else if (c == 'm' && n) {
            // "mm" right after an hour (separators between) means minutes.
            put(afterHour ? p.minute : p.month, n >= 2 ? 2 : 1);
            afterHour = false;
        } else if (c == 'n' && n) {
            put(p.minute, n >= 2 ? 2 : 1);
        } else if (c == 'y' && n) {
            // One or two letters give the last two digits (2024 as 24), three or more the full
            // year.
            if (n >= 3)
                put(p.year, 4);
            else
                put(p.year % 100, 2);
        } else if (c == 'h' && n) {
            put(p.hour, n >= 2 ? 2 : 1);
            afterHour = true;
        } else if (c == 's' && n) {
            put(p.second, n >= 2 ? 2 : 1);
        } else if (c == 'z' && n) {
            put(p.msec, 3);
        } else {
            // The original character is copied, case kept, and n = 1 moves the loop on.
            out.push_back(pattern[i]);
            n = 1;
        }
        i += n;
    }
    return out;
}

}  // namespace tms
