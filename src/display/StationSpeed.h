#pragma once
// How fast each kitchen station works: for every ticket a cook bumped, the time from
// the order being taken (the ticket's creation) to the bump, kept kDays days (today and
// the days before it, by the day the order was taken) in a file
// of its own beside the screens' state (one checksummed record per bump, see
// tickets/RecordLog.h), and the figures of it per station and per hour of the day:
// how many, the median and where the slowest tenth begins (p90). A ticket bumped
// again after a recall counts once, with its last bump. Safe to share between threads.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tickets/RecordLog.h"

namespace tms {

class StationSpeed {
  public:
    static constexpr int kDays = 7;
    static constexpr const char* kFileName = "TelasDesempenho.log";
    // Milliseconds since the epoch (the system clock in use; a fixed one in tests).
    using Clock = std::function<int64_t()>;

    // Opens (or creates) the file in the folder and reads it back, forgetting what is
    // older than kDays. Throws FileError.
    StationSpeed(const std::filesystem::path& folder, RecordLog::Log log, Clock now = {});

    // A ticket of the station (any letter case) taken at createdMs was bumped at bumpedMs.
    // Throws FileError.
    void record(const std::string& station, uint64_t ticket, int64_t createdMs, int64_t bumpedMs);

    struct Figures {
        size_t count = 0;
        double median = 0;  // seconds
        double p90 = 0;     // seconds: the slowest 10 % took this long or longer
    };
    struct Report {
        Figures all;
        std::array<Figures, 24> hours;  // by the local hour the order was taken
    };
    // The station's tickets taken from `fromMs` on.
    Report report(const std::string& station, int64_t fromMs) const;
    // Local midnight of today, and the start of the kept days (today and the six before).
    int64_t todayStartMs() const;
    int64_t keptFromMs() const;

    // The bumps since the start, as a Prometheus histogram (seconds, upper bounds).
    static const std::vector<double>& bounds();
    struct Histogram {
        std::vector<uint64_t> cumulative;  // per bound of bounds(), then +Inf
        double sum = 0;
    };
    Histogram histogram(const std::string& station) const;

    const std::filesystem::path& file() const { return records_.file(); }

  private:
    struct Sample {
        int64_t createdMs = 0, bumpedMs = 0;
    };
    using Key = std::pair<std::string, uint64_t>;  // station (lower case), ticket
    void apply(const RecordLog::Record& r);
    void forgetOld();
    std::string liveRecords() const;

    Clock now_;
    mutable std::mutex mutex_;
    std::map<Key, Sample> samples_;
    std::map<std::string, Histogram> sinceStart_;  // by station (lower case)
    uint64_t liveBytes_ = 0;
    // After the members that reading it fills.
    RecordLog records_;
};

}  // namespace tms
