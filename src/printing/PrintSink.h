#pragma once
// Where prepared pages go: a print queue of the machine, by name.
#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tickets/Destination.h"

namespace tms::report {

// One job as the spooler receives it.
struct PrintJob {
    enum class Format {
        Pdf,     // a page for a queue with a driver
        EscPos,  // raw printer commands, passed to the device untouched
    };
    std::string printer;  // queue name; empty: the machine's default queue
    std::string title;    // job title
    Format format = Format::Pdf;
    QByteArray data;
    double widthMm = 0, heightMm = 0;  // page size of a PDF job
    // A mark the spooler keeps with the job (a job attribute), by which it is found
    // again (markedJobs); empty: none.
    std::string mark;
};

// Receives notes worth a log line that do not stop the job.
using PrintWarning = std::function<void(const std::string&)>;

// A print spooler: it takes rendered pages and keeps their jobs (JobKeeper, which a
// spooler that cannot follow its jobs leaves as it is: they complete at once).
// Implementations are safe to call from any thread; the printing module still
// serialises its submissions so one run's jobs stay in order. Every call returns
// within a few seconds whatever the spooler does.
class PrintSink : public JobKeeper {
  public:
    // Submits the job to its queue and returns once the spooler has accepted it, with
    // the spooler's job number (0 when the spooler gives none). Throws AppError with a
    // clear message otherwise (an unknown queue, a queue that rejects jobs, no
    // spooler); nothing is left queued then. `warn` (may be empty) hears about jobs
    // that are accepted but will likely print wrong.
    virtual int32_t submit(const PrintJob& job, const PrintWarning& warn) = 0;
    // The jobs of a queue not yet done; none when that cannot be told now.
    virtual std::optional<size_t> activeJobs(const std::string& /*queue*/) { return std::nullopt; }
};

// The CUPS spooler through libcups. Safe to share between threads.
class CupsPrintSink : public PrintSink {
  public:
    // A PDF job for a driverless queue of a real printer (socket:, usb:, ...) is
    // submitted as asked, and warned about once per queue for the life of the sink.
    // Each job is one request to the scheduler; a queue is looked up again at most
    // every few minutes.
    int32_t submit(const PrintJob& job, const PrintWarning& warn) override;
    JobState jobState(int32_t id) override;
    // Several in one Get-Jobs request (the scheduler is busiest while jobs are in flight).
    std::vector<JobState> jobStates(const std::vector<int32_t>& ids) override;
    QueueState queueState(const std::string& queue) override;
    void cancel(int32_t id) override;
    std::vector<MarkedJob> markedJobs() override;
    std::optional<size_t> activeJobs(const std::string& queue) override;
    // The job attribute that carries a job's mark.
    static constexpr const char* kMarkAttribute = "tms-ticket";
    // The time limit of one request to the scheduler.
    static constexpr int kRequestSeconds = 5;
    // For a stop: requests still running at `at` end then (within a quarter of a
    // second), and later ones fail at once. Safe to call from any thread.
    void endRequestsAt(std::chrono::steady_clock::time_point at);

  private:
    struct Looked {
        std::string name;    // the scheduler's name of the queue
        std::string device;  // the device of a driverless printer queue, or ""
        std::chrono::steady_clock::time_point at;
    };
    // The configured queue as looked up in the last minutes, or nothing.
    std::optional<Looked> knownQueue(const std::string& printer);
    std::mutex mutex_;
    std::set<std::string> warned_;  // queues already warned about
    std::map<std::string, Looked> looked_;
    std::atomic<std::chrono::steady_clock::rep> endAt_{0};  // 0: none
};

}  // namespace tms::report
