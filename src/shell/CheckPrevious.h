#pragma once
// The single-instance guard: one copy of the server per executable path. A lock
// held by the kernel (so a crashed copy never blocks the next start) and a local
// socket of the same name, through which a second copy asks the first to come
// forward. Lives on the window thread for the whole run.
#include <QLocalServer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace tms {

class TCheckPrevious {
  public:
    explicit TCheckPrevious(QString executablePath);
    ~TCheckPrevious();  // the exit step: counts this copy out (releases the lock)
    TCheckPrevious(const TCheckPrevious&) = delete;
    TCheckPrevious& operator=(const TCheckPrevious&) = delete;

    // True when this copy must stop: MaxInstances copies of this executable already
    // run, and the last one was asked to come forward. False when admitted; then
    // bringForward runs whenever a later copy is turned away. Throws AppError when
    // the lock cannot be created at all.
    bool CheckPreviousInstance(std::function<void()> bringForward, int MaxInstances = 1);
    const QString& name() const { return name_; }
    // Admitted: tells later copies where this one runs ("processo 1234, porta 8080");
    // the process number alone until then. Never throws.
    void announce(const std::string& where);
    // Turned away: what the running copy announced (empty when it said nothing).
    const std::string& runningCopy() const { return running_; }

  private:
    QString name_;
    int fd_ = -1;
    std::string running_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace tms
