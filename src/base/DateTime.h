#pragma once
// Local date and time as the management program counts it: milliseconds from
// 30 December 1899, 00:00 (the "zero date"), in the machine's local time.
#include <cstdint>
#include <string>

namespace tms {

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

class DateTime {
  public:
    DateTime() = default;
    static DateTime fromParts(const DateTimeParts& p);
    static DateTime fromParts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);
    static DateTime now();

    DateTimeParts parts() const;
    bool isZero() const { return ms_ == 0; }
    int64_t msSinceZero() const { return ms_; }
    // Days from 17 November 1858 (Firebird's date count) and 1/10000 s of the day.
    int32_t firebirdDate() const;
    uint32_t firebirdTime() const;
    static DateTime fromFirebird(int32_t date, uint32_t time);

    friend bool operator==(const DateTime&, const DateTime&) = default;

  private:
    explicit DateTime(int64_t ms) : ms_(ms) {}
    int64_t ms_ = 0;
};

// Milliseconds since 1970-01-01 00:00 UTC on the machine's clock: the stamps of the
// ticket journal, the kitchen screens and their events.
int64_t nowMs();

// "20:31" or "20:31:05": the time of day on the machine's clock of a nowMs() stamp.
std::string localClockText(int64_t epochMs, bool withSeconds);

// "2024-07-15T12:30:00.000-03:00": ISO 8601 with milliseconds and the machine's
// UTC offset at that moment ("Z" when zero).
std::string toIso8601(const DateTime& dt);
// Reads at least 19 characters; a blank at position 11 stands for the T. Exactly 19
// characters are local time as written; longer text carries an offset (+hh:mm,
// -hh:mm or Z; none: UTC) and is converted to local time. Throws ConversionError
// with the protocol's "Invalid parameter ..." message otherwise.
DateTime fromIso8601(const std::string& text);

// "dd/mm/yyyy hh:mm" and friends: d, dd, m, mm, yyyy, yy, h, hh, n/nn (minutes
// after h), ss, zzz; other characters are copied.
std::string formatDateTime(const DateTime& dt, const std::string& pattern);

}  // namespace tms
