#pragma once
// Where prepared pages go: a print queue of the machine, by name.
#include <QByteArray>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
};

// Receives notes worth a log line that do not stop the job.
using PrintWarning = std::function<void(const std::string&)>;

// A print spooler. Implementations are safe to call from any thread; the printing
// module still serialises its submissions so one run's jobs stay in order.
class PrintSink {
  public:
    virtual ~PrintSink() = default;
    // Submits the job to its queue and returns once the spooler has accepted it.
    // Throws AppError with a clear message otherwise (an unknown queue, a queue that
    // rejects jobs, no spooler); nothing is left queued then. `warn` (may be empty)
    // hears about jobs that are accepted but will likely print wrong.
    virtual void submit(const PrintJob& job, const PrintWarning& warn) = 0;
};

// The CUPS spooler through libcups. Safe to share between threads.
class CupsPrintSink : public PrintSink {
  public:
    // A PDF job for a driverless queue of a real printer (socket:, usb:, ...) is
    // submitted as asked, and warned about once per queue for the life of the sink.
    // Each job is one request to the scheduler; a queue is looked up again at most
    // every few minutes.
    void submit(const PrintJob& job, const PrintWarning& warn) override;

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
};

}  // namespace tms::report
