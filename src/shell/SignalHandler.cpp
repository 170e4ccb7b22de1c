/*
 * Carries a stop signal from a waiting thread to the window thread: sigwait takes it, one byte
 * holding its number crosses a socket pair, and the Qt notifier at the other end reads it and
 * calls onStop_.
 */
#include "shell/SignalHandler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tms {

namespace {
sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void StopSignals::blockInThisProcess() {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(const char*)> onStop) : onStop_(std::move(onStop)) {
    blockInThisProcess();
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char c = 0;
        [[maybe_unused]] ssize_t n = ::read(pipe_[1], &c, 1);
        if (onStop_) onStop_(c == SIGINT ? "SIGINT" : "SIGTERM");
    });
    waiter_ = std::thread([this] {
        sigset_t set = stopSet();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (ending_) return;
            char c = static_cast<char>(sig);
            [[maybe_unused]] ssize_t n = ::write(pipe_[0], &c, 1);
        }
    });
}

StopSignals::~StopSignals() {
    // Set before the wake-up signal, so the thread returns on it instead of forwarding it as a
    // stop request.
    ending_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiting thread
    waiter_.join();
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

}  // namespace tms
