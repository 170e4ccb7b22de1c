/*
 * Checks date values against three outside forms: Firebird's day and time numbers, display
 * patterns and ISO 8601 text. ISO results depend on the process's time zone, so those tests set TZ
 * through a scoped object before converting anything.
 */
#include "base/DateTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/Errors.h"

using namespace tms;

namespace {
// Runs the body with TZ set, restoring it afterwards.
struct TimeZone {
    explicit TimeZone(const char* tz) {
        // The 1 replaces a TZ that is already set; tzset then makes the C library take up the new
        // zone.
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        unsetenv("TZ");
        tzset();
    }
};
}  // namespace

// The zero value is a real date, 30 December 1899, so it has parts like any other.
TEST(DateTime, ZeroDateAndFirebirdDays) {
    DateTime zero;
    EXPECT_TRUE(zero.isZero());
    auto p = zero.parts();
    EXPECT_EQ(p.year, 1899);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 30);
    // Firebird counts days from 17 November 1858.
    EXPECT_EQ(DateTime::fromParts(1858, 11, 17).firebirdDate(), 0);
    // The 250 milliseconds make the round trip below fail if the time part loses its fraction.
    DateTime dt = DateTime::fromParts(2024, 7, 15, 13, 45, 30, 250);
    EXPECT_EQ(DateTime::fromFirebird(dt.firebirdDate(), dt.firebirdTime()), dt);
    // "mm" is read by its place: the month in the date, the minutes after "hh". "nn" below means
    // minutes by itself.
    EXPECT_EQ(formatDateTime(dt, "dd/mm/yyyy hh:mm"), "15/07/2024 13:45");
    EXPECT_EQ(formatDateTime(dt, "yyyymmdd"), "20240715");
    EXPECT_EQ(formatDateTime(dt, "hh:nn:ss"), "13:45:30");
}

TEST(DateTime, IsoWrittenWithServerOffset) {
    TimeZone tz("America/Sao_Paulo");
    EXPECT_EQ(toIso8601(DateTime::fromParts(2024, 7, 15, 13, 45, 30, 5)),
              "2024-07-15T13:45:30.005-03:00");
    // Replaces the zone set above for the rest of the body: the same wall clock time is now
    // written with Z instead of an offset.
    TimeZone utc("UTC");
    EXPECT_EQ(toIso8601(DateTime::fromParts(2024, 7, 15, 13, 45, 30)), "2024-07-15T13:45:30.000Z");
}

TEST(DateTime, IsoReadRules) {
    TimeZone tz("America/Sao_Paulo");
    // 19 characters: local time as written; a blank stands for the T.
    EXPECT_EQ(fromIso8601("2024-07-15 13:45:30"), DateTime::fromParts(2024, 7, 15, 13, 45, 30));
    // Longer: converted from its offset to local time.
    EXPECT_EQ(fromIso8601("2024-07-15T16:45:30.120Z"),
              DateTime::fromParts(2024, 7, 15, 13, 45, 30, 120));
    EXPECT_EQ(fromIso8601("2024-07-15T13:45:30.000-03:00"),
              DateTime::fromParts(2024, 7, 15, 13, 45, 30));
    // 18:45 at +02:00 is 16:45 UTC, which is 13:45 at -03:00. This text also has no milliseconds,
    // so they are optional before an offset.
    EXPECT_EQ(fromIso8601("2024-07-15T18:45:30+02:00"),
              DateTime::fromParts(2024, 7, 15, 13, 45, 30));
    // In turn: no time, no seconds, month 13, 30 February, an offset without its colon, and 19
    // letters, which a check of the length alone would accept.
    for (const char* bad :
         {"2024-07-15", "2024-07-15T13:45", "2024-13-15T13:45:30", "2024-02-30T10:00:00",
          "2024-07-15T13:45:30+0300", "abcdefghijklmnopqrs"}) {
        EXPECT_THROW(fromIso8601(bad), ConversionError) << bad;
    }
    // The loop above has already required this input to throw, so this block only compares the
    // message, word for word.
    try {
        fromIso8601("2024-07-15");
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid parameter \"2024-07-15\". Hint: DateTime parameters must be "
                     "formatted in ISO8601 (e.g. 2010-10-12T10:12:23)");
    }
}
