#pragma once
// A network printer stand-in: listens on 127.0.0.1 (a free port) and keeps the
// bytes of each connection, which is how CUPS's socket backend sends one job.
// Safe to read from any thread while it runs.
#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tms::test {

class FakePrinter {
  public:
    FakePrinter();  // throws std::runtime_error when it cannot listen
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // The oldest job not yet taken, waiting up to `seconds` for one; nothing on timeout.
    std::optional<QByteArray> takeJob(int seconds = 15);
    // Forgets the jobs received so far.
    void clear();
    // Switched off, connections are refused, as by a printer without power; switched
    // on again it listens on the same port.
    void switchOff();
    void switchOn();

  private:
    void serve();
    void listen(int port);

    int listener_ = -1, port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<QByteArray> jobs_;
    std::thread thread_;
};

// A driverless CUPS queue on a device URI, created at construction and deleted at
// destruction (lpadmin).
class RawQueue {
  public:
    RawQueue(std::string name, const std::string& uri);
    ~RawQueue();
    RawQueue(const RawQueue&) = delete;
    RawQueue& operator=(const RawQueue&) = delete;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

}  // namespace tms::test
