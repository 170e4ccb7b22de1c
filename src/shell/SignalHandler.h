#pragma once
// SIGTERM and SIGINT as a call on the window thread, so a stop request closes the
// main window exactly as closing it by hand would. The signals are blocked in every
// thread and taken by one waiting thread: no library handler (the database client
// installs its own) can cut the connection under calls still in progress.
#include <QSocketNotifier>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tms {

class StopSignals {
  public:
    // Blocks SIGTERM and SIGINT for this thread and every thread started after it:
    // call first thing in main.
    static void blockInThisProcess();
    // Calls onStop on the window thread for each SIGTERM or SIGINT, with its name
    // ("SIGTERM", "SIGINT").
    explicit StopSignals(std::function<void(const char* signal)> onStop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(const char*)> onStop_;
    std::atomic<bool> ending_{false};
    std::thread waiter_;
};

}  // namespace tms
