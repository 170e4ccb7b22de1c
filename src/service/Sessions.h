#pragma once
// Server sessions of the protocol: an id handed out with each authenticated call,
// valid while used at least once every 20 minutes. Memory stays bounded: lapsed
// sessions are purged and, past the capacity, the least recently used one goes.
// Safe to share between threads.
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tms {

class SessionStore {
  public:
    using Clock = std::chrono::steady_clock;
    explicit SessionStore(size_t capacity = 10000,
                          std::chrono::milliseconds lifetime = std::chrono::minutes(20));
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // A new live session's id.
    std::string open();
    // Marks the session used now; false when it is unknown or lapsed (it is then gone).
    bool touch(const std::string& id);
    std::chrono::milliseconds lifetime() const { return lifetime_; }
    size_t size() const;
    // For tests: move the clock forward.
    void advance(std::chrono::milliseconds by);

  private:
    Clock::time_point now() const { return Clock::now() + skew_; }
    void purgeLapsed(Clock::time_point t);

    struct Entry {
        std::string id;
        Clock::time_point lastUse;
    };
    size_t capacity_;
    std::chrono::milliseconds lifetime_;
    Clock::duration skew_{};
    mutable std::mutex mutex_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tms
