/*
 * Keeps every deadline in two indexes, by_time_ to find the earliest and by_key_ to find a key's
 * instant. Each change updates both, so a key has exactly one pair in by_time_, carrying the
 * instant by_key_ holds.
 */
#include "corvat/file_transfer/context/deadline_map.hpp"

namespace korvane::corvat::file_transfer::context {

void DeadlineMap::schedule(const DeadlineKey& key, runtime::Instant at) {
    auto [slot, fresh] = by_key_.try_emplace(key, at);
    if (!fresh) {
        // The pair can only be found by its old instant, so it goes before the slot is
        // overwritten: moving a key from 5 to 9 erases {5, key} and adds {9, key}.
        by_time_.erase({slot->second, key});
        slot->second = at;
    }
    by_time_.emplace(at, key);
}

bool DeadlineMap::schedule_if_absent(const DeadlineKey& key, runtime::Instant at) {
    if (!by_key_.try_emplace(key, at).second) return false;
    by_time_.emplace(at, key);
    return true;
}

void DeadlineMap::cancel(const DeadlineKey& key) {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return;
    by_time_.erase({found->second, key});
    by_key_.erase(found);
}

std::optional<runtime::Instant> DeadlineMap::at(const DeadlineKey& key) const {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    return found->second;
}

std::optional<runtime::Instant> DeadlineMap::earliest() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.begin()->first;
}

std::optional<DeadlineKey> DeadlineMap::pop_due(runtime::Instant now) {
    if (by_time_.empty() || by_time_.begin()->first > now) return std::nullopt;
    // Copied out first, because erasing the set's node destroys it.
    DeadlineKey key = by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    by_key_.erase(key);
    return key;
}

}  // namespace korvane::corvat::file_transfer::context
