// A cache shared between tasks that holds at most a fixed number of entries,
// each of which expires a fixed time after it was stored or after it was
// last read. When a new entry would exceed the bound, expired entries go
// first, then the entry closest to expiry (the least recently stored, or
// read, one). Times come from the caller's clock, so tests move them by hand.
// One mutex guards the cache: it suits small tables of short operations.
#pragma once

#include "platform/hashing/siphash.hpp"
#include "platform/runtime/clock.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::platform::collections {

enum class Expiry : std::uint8_t {
    after_insert,  // reads do not extend an entry's life
    after_access,  // each read starts the entry's lifetime again
};

template <class K, class V, class Hash = hashing::KeyedHash, class Eq = std::equal_to<>>
class ExpiringCache {
public:
    // A bound of 0 holds one entry.
    ExpiringCache(std::size_t max_entries, runtime::Duration lifetime, Expiry expiry,
                  std::shared_ptr<const runtime::Clock> clock)
        : max_entries_(std::max<std::size_t>(max_entries, 1)),
          lifetime_(lifetime),
          expiry_(expiry),
          clock_(std::move(clock)) {}

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    std::size_t max_entries() const { return max_entries_; }
    runtime::Duration lifetime() const { return lifetime_; }
    Expiry expiry() const { return expiry_; }

    // A copy of the live value; with `after_access`, the read renews it.
    template <class Q>
    std::optional<V> get(const Q& key) {
        std::optional<V> value;
        visit(key, [&](const V& live) { value.emplace(live); });
        return value;
    }

    // `f(const V&)` on the live value of `key` under the cache's lock,
    // which `f` must not use, in place of a copy; with `after_access`, the
    // read renews it as `get` does. Whether there was a live value.
    template <class Q, class F>
    bool visit(const Q& key, F&& f) {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        purge_locked(now);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return false;
        touch_locked(found->second, now);
        std::invoke(f, std::as_const(found->second.value));
        return true;
    }

    // Stores `value`, replacing any entry of `key`; the entry's life starts
    // now.
    void insert(K key, V value) {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        purge_locked(now);
        store_locked(std::move(key), std::move(value), now);
    }

    // The live value of `key`, or a new one from `make()` stored in its
    // place. `make` runs under the cache's lock and must not use the cache.
    template <class F>
    V get_or_insert_with(K key, F&& make) {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        purge_locked(now);
        if (const auto found = entries_.find(key); found != entries_.end()) {
            touch_locked(found->second, now);
            return found->second.value;
        }
        return store_locked(std::move(key), std::invoke(make), now).value;
    }

    template <class Q>
    std::optional<V> remove(const Q& key) {
        std::lock_guard lock(mutex_);
        purge_locked(clock_->now());
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        std::optional<V> removed(std::move(found->second.value));
        erase_locked(found);
        return removed;
    }

    // `f(const K&, const V&)` for every live entry, under the cache's lock;
    // the walk renews nothing.
    template <class F>
    void for_each(F&& f) const {
        std::lock_guard lock(mutex_);
        purge_locked(clock_->now());
        for (const auto& [key, entry] : entries_)
            std::invoke(f, key, std::as_const(entry.value));
    }

    // Live entries.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        purge_locked(clock_->now());
        return entries_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        order_.clear();
    }

private:
    struct Entry {
        V value;
        runtime::Instant stamp;                       // stored, or last read with `after_access`
        typename std::list<const K*>::iterator slot;  // place in `order_`
    };
    using Table = std::unordered_map<K, Entry, Hash, Eq>;

    bool expired(const Entry& entry, runtime::Instant now) const { return now - entry.stamp >= lifetime_; }

    // `order_` runs from the oldest stamp to the newest, so the expired
    // entries are always at its front.
    void purge_locked(runtime::Instant now) const {
        while (!order_.empty()) {
            const auto found = entries_.find(*order_.front());
            if (!expired(found->second, now)) break;
            erase_locked(found);
        }
    }

    void touch_locked(Entry& entry, runtime::Instant now) const {
        if (expiry_ != Expiry::after_access) return;
        entry.stamp = now;
        order_.splice(order_.end(), order_, entry.slot);
    }

    void erase_locked(typename Table::iterator at) const {
        order_.erase(at->second.slot);
        entries_.erase(at);
    }

    Entry& store_locked(K key, V value, runtime::Instant now) {
        if (const auto found = entries_.find(key); found != entries_.end()) erase_locked(found);
        while (entries_.size() >= max_entries_)
            erase_locked(entries_.find(*order_.front()));
        const auto at = entries_.try_emplace(std::move(key), Entry{std::move(value), now, {}}).first;
        at->second.slot = order_.insert(order_.end(), &at->first);
        return at->second;
    }

    const std::size_t max_entries_;
    const runtime::Duration lifetime_;
    const Expiry expiry_;
    const std::shared_ptr<const runtime::Clock> clock_;
    mutable std::mutex mutex_;
    // Expired entries leave on the next call, whatever it is.
    mutable Table entries_;
    mutable std::list<const K*> order_;
};

}  // namespace korvane::platform::collections
