// How fast each station works, on a clock of the test's: the figures per hour of a
// known set of bump times, a ticket bumped again counted once, the figures read back
// after a reopen, and the days past the kept seven forgotten (also across a reopen).
#include "display/StationSpeed.h"

#include <gtest/gtest.h>

#include <ctime>

#include "display/SpeedPage.h"
#include "support/TestSupport.h"

using namespace tms;
using namespace tms::test;

namespace {

// Local time of a day of December 2026, in milliseconds since the epoch.
int64_t localMs(int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

struct Expect {
    size_t count;
    double median, p90;
};

void expectFigures(const StationSpeed::Figures& f, Expect e, const std::string& what) {
    EXPECT_EQ(f.count, e.count) << what;
    EXPECT_DOUBLE_EQ(f.median, e.median) << what;
    EXPECT_DOUBLE_EQ(f.p90, e.p90) << what;
}

}  // namespace

TEST(StationSpeed, FiguresPerHourDurableAndSevenDays) {
    TempDir dir;
    int64_t now = localMs(10, 23);
    auto clock = [&now] { return now; };
    std::vector<std::string> log;
    auto logTo = [&log](const std::string& l) { log.push_back(l); };
    auto checkDay10 = [](const StationSpeed& speed, const std::string& when) {
        auto r = speed.report("Grelha", speed.todayStartMs());
        expectFigures(r.hours[12], {10, 330, 540}, when + ", 12 h");
        expectFigures(r.hours[20], {3, 200, 1000}, when + ", 20 h, the last bump counts");
        // All 13: 60 100 120 180 200 240 300 360 420 480 540 600 1000.
        expectFigures(r.all, {13, 300, 600}, when + ", the day");
        for (int h : {0, 11, 13, 19, 21, 23}) EXPECT_EQ(r.hours[h].count, 0u) << when << h;
        expectFigures(speed.report("cozinha", 0).all, {1, 5, 5}, when + ", the kitchen");
    };
    uint64_t id = 0;
    {
        StationSpeed speed(dir.path(), logTo, clock);
        // 12 h: ten tickets of 1 to 10 minutes (median 5.5 min, p90 the 9th: 9 min).
        for (int i = 1; i <= 10; ++i) {
            int64_t taken = localMs(10, 12, 2 * i);
            speed.record("Grelha", ++id, taken, taken + i * 60000);
        }
        // 20 h: 100 s, 200 s and 900 s; the last bumped again after a recall, at 1000 s.
        const int64_t taken = localMs(10, 20, 15);
        speed.record("grelha", ++id, taken, taken + 100000);
        speed.record("GRELHA", ++id, taken, taken + 200000);
        speed.record("Grelha", ++id, taken, taken + 900000);
        speed.record("Grelha", id, taken, taken + 1000000);
        // Another station's ticket is not the grill's.
        speed.record("Cozinha", ++id, taken, taken + 5000);
        checkDay10(speed, "recorded");

        // The histogram counts every bump since the start (the second one too).
        auto h = speed.histogram("Grelha");
        const std::vector<uint64_t> cumulative{1, 3, 4, 7, 9, 12, 13, 14, 14, 14, 14, 14};
        EXPECT_EQ(h.cumulative, cumulative);
        EXPECT_DOUBLE_EQ(h.sum, 5500);

        // The page's chart: one pair of bars per hour with tickets.
        std::string svg = speedChartSvg(speed.report("Grelha", 0), "Grelha");
        auto count = [&svg](const std::string& what) {
            size_t n = 0;
            for (size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("class=\"mediana\""), 2u);
        EXPECT_EQ(count("class=\"p90\""), 2u);
        EXPECT_NE(svg.find("12 h: mediana 5 min 30 s, 10 pedidos"), std::string::npos) << svg;
        EXPECT_NE(svg.find("20 h: 10 % mais lentos a partir de 16 min 40 s"), std::string::npos);
    }
    {
        // Read back: the same figures; the histogram starts again with the process.
        StationSpeed speed(dir.path(), logTo, clock);
        checkDay10(speed, "reopened");
        EXPECT_EQ(speed.histogram("Grelha").cumulative.back(), 0u);

        // Five days later: one more, today's figures are its own, the week has all.
        now = localMs(15, 22);
        const int64_t taken = localMs(15, 9, 30);
        speed.record("Grelha", ++id, taken, taken + 30000);
        expectFigures(speed.report("Grelha", speed.todayStartMs()).all, {1, 30, 30}, "day 15");
        EXPECT_EQ(speed.report("Grelha", speed.keptFromMs()).all.count, 14u);

        // Seven days kept, today's included: on the 17th the 10th is gone, the 15th stays.
        now = localMs(16, 23, 59);
        EXPECT_EQ(speed.report("Grelha", speed.keptFromMs()).all.count, 14u);
        now = localMs(17, 0, 30);
        auto week = speed.report("Grelha", speed.keptFromMs());
        expectFigures(week.all, {1, 30, 30}, "day 17");
        EXPECT_EQ(week.hours[9].count, 1u);
        EXPECT_EQ(speed.report("Cozinha", 0).all.count, 0u);
    }
    // And stays gone when read back.
    StationSpeed speed(dir.path(), logTo, clock);
    expectFigures(speed.report("Grelha", 0).all, {1, 30, 30}, "reopened on day 17");
    EXPECT_TRUE(log.empty());
}
