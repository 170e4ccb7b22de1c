#pragma once
// Where prepared pages go: a print queue of the machine, by name.
#include <QByteArray>
#include <string>

namespace tms::report {

class PrintSink {
  public:
    virtual ~PrintSink() = default;
    // Submits one PDF page of the given size to the named queue (empty name: the
    // machine's default queue) under the job title, and returns once the spooler
    // has accepted the job. Throws AppError with a clear message otherwise (an
    // unknown queue, a queue that rejects jobs, no spooler).
    virtual void submit(const std::string& printer, const std::string& title, const QByteArray& pdf,
                        double widthMm, double heightMm) = 0;
};

// The CUPS spooler through libcups. Safe to use from any thread (the printing
// module serialises its runs anyway).
class CupsPrintSink : public PrintSink {
  public:
    void submit(const std::string& printer, const std::string& title, const QByteArray& pdf,
                double widthMm, double heightMm) override;
};

}  // namespace tms::report
