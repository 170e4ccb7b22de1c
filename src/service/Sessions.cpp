/*
 * Holds sessions in two lists ordered by last use, plus an index from id to list position. open()
 * adds to the new list and touch() moves the entry to the in-use list, both under one mutex; the
 * private helpers expect that lock to be held.
 */
#include "service/Sessions.h"

#include <random>

namespace tms {

SessionStore::SessionStore(size_t capacity, std::chrono::milliseconds lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

std::string SessionStore::open() {
    // Ids in the protocol's "n.n.n" form, from the system's random source: not guessable.
    static thread_local std::random_device rd;
    std::string id = std::to_string(rd()) + "." + std::to_string(rd()) + "." + std::to_string(rd());
    std::lock_guard lock(mutex_);
    auto t = now();
    // Lapsed sessions go first, so a live one is dropped only if the new list is still full.
    purgeLapsed(fresh_, t);
    purgeLapsed(used_, t);
    while (fresh_.size() >= capacity_) dropOldest(fresh_);
    fresh_.push_front({id, t, false});
    index_[id] = fresh_.begin();
    return id;
}

bool SessionStore::touch(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto t = now();
    auto entry = it->second;
    List& from = entry->inUse ? used_ : fresh_;
    if (t - entry->lastUse > lifetime_) {
        from.erase(entry);
        index_.erase(it);
        return false;
    }
    entry->lastUse = t;
    entry->inUse = true;
    used_.splice(used_.begin(), from, entry);  // iterators stay valid across lists
    // One move adds one entry, so one drop is enough; the session just touched is at the front and
    // stays.
    if (used_.size() > capacity_) dropOldest(used_);
    return true;
}

size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return fresh_.size() + used_.size();
}

void SessionStore::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    skew_ += by;
}

void SessionStore::purgeLapsed(List& list, Clock::time_point t) {
    // Both lists are ordered by last use, oldest at the back.
    while (!list.empty() && t - list.back().lastUse > lifetime_) dropOldest(list);
}

void SessionStore::dropOldest(List& list) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    index_.erase(list.back().id);
    list.pop_back();
}

}  // namespace tms
