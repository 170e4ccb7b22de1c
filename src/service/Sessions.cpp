#include "service/Sessions.h"

#include <random>

namespace tms {

SessionStore::SessionStore(size_t capacity, std::chrono::milliseconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {}

std::string SessionStore::open() {
    // Ids in the protocol's "n.n.n" form, from the system's random source: not guessable.
    static thread_local std::random_device rd;
    std::string id = std::to_string(rd()) + "." + std::to_string(rd()) + "." + std::to_string(rd());
    std::lock_guard lock(mutex_);
    auto t = now();
    purgeLapsed(t);
    while (lru_.size() >= capacity_) {
        index_.erase(lru_.back().id);
        lru_.pop_back();
    }
    lru_.push_front({id, t});
    index_[id] = lru_.begin();
    return id;
}

bool SessionStore::touch(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto t = now();
    if (t - it->second->lastUse > lifetime_) {
        lru_.erase(it->second);
        index_.erase(it);
        return false;
    }
    it->second->lastUse = t;
    lru_.splice(lru_.begin(), lru_, it->second);
    return true;
}

size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return lru_.size();
}

void SessionStore::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    skew_ += by;
}

void SessionStore::purgeLapsed(Clock::time_point t) {
    while (!lru_.empty() && t - lru_.back().lastUse > lifetime_) {
        index_.erase(lru_.back().id);
        lru_.pop_back();
    }
}

}  // namespace tms
