/*
 * Passes a run's jobs to the sink under one lock, in order.
 */
#include "printing/SpoolerSubmitter.h"

namespace tms {

int32_t SpoolerSubmitter::submit(const std::vector<report::PrintJob>& jobs) {
    std::lock_guard lock(mutex_);
    int32_t job = 0;
    for (const auto& j : jobs) job = sink_.submit(j, log_);
    return job;
}

}  // namespace tms
