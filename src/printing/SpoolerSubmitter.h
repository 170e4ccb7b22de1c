#pragma once
// Submissions to the spooler one run at a time: a run's jobs reach it in order, never
// mixed with another run's, and the first refusal ends the run. Notes of the sink
// about a job that will likely print wrong go to the log. Safe to share between
// threads.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "printing/PrintSink.h"

namespace tms {

class SpoolerSubmitter {
  public:
    // The sink must outlive it.
    SpoolerSubmitter(report::PrintSink& sink, std::function<void(const std::string&)> log)
        : sink_(sink), log_(std::move(log)) {}
    // Answers the last job's number. Throws AppError when the spooler refuses one.
    int32_t submit(const std::vector<report::PrintJob>& jobs);

  private:
    report::PrintSink& sink_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
};

}  // namespace tms
