#pragma once
// SIGTERM and SIGINT as a Qt signal on the window thread, so a stop request closes
// the main window exactly as closing it by hand would.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace tms {

class StopSignals {
  public:
    // Calls onStop on the window thread for each SIGTERM or SIGINT.
    explicit StopSignals(std::function<void()> onStop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onStop_;
};

}  // namespace tms
