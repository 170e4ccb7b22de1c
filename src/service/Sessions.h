#pragma once
// Server sessions of the protocol: an id handed out with each authenticated call,
// valid while used at least once every 20 minutes. Memory stays bounded: lapsed
// sessions are purged and each of two groups has a capacity. A session that has not
// been presented again since it was opened is "new"; past the capacity the oldest new
// one goes. One that has been presented again is "in use" and is dropped only when
// more than `capacity` in-use sessions exist (least recently used first). So a flood
// of logins that never come back cannot push out the sessions that waiters use.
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
    // capacity: sessions kept in each group (new, in use); 0 counts as 1.
    explicit SessionStore(size_t capacity = 10000,
                          std::chrono::milliseconds lifetime = std::chrono::minutes(20));
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // A new live session's id; may push out the oldest new session.
    std::string open();
    // Marks the session used now; false when it is unknown or lapsed (it is then gone).
    bool touch(const std::string& id);
    std::chrono::milliseconds lifetime() const { return lifetime_; }
    // Live and lapsed-but-not-yet-purged sessions of both groups.
    size_t size() const;
    // For tests: move the clock forward.
    void advance(std::chrono::milliseconds by);

  private:
    Clock::time_point now() const { return Clock::now() + skew_; }
    struct Entry {
        std::string id;
        Clock::time_point lastUse;
        bool inUse = false;  // presented again since it was opened
    };
    using List = std::list<Entry>;
    void purgeLapsed(List& list, Clock::time_point t);
    void dropOldest(List& list);

    size_t capacity_;
    std::chrono::milliseconds lifetime_;
    Clock::duration skew_{};
    mutable std::mutex mutex_;
    List fresh_;  // new sessions, newest first
    List used_;   // sessions in use, most recently used first
    std::unordered_map<std::string, List::iterator> index_;
};

}  // namespace tms
