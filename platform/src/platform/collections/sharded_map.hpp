// Hash tables that many tasks read and write at once: the entries are spread
// over a power-of-two number of shards, each an ordinary table behind its own
// reader-writer lock, so lookups of different keys rarely wait for each other.
// Keys are hashed with SipHash-1-3 under a random key of the table's own,
// which picks the shard and the bucket. Every table of the process has the
// same number of shards unless its creator asks for another. The relay
// client's circuit, session and connection tables are built on these.
//
// No reference into a table ever escapes a lock: lookups copy, or run the
// caller's function while the shard is locked. Walks visit one shard at a
// time, so a walk sees each entry at most once but is not a snapshot of the
// whole table. A function run under a shard's lock must not use the same
// table again.
#pragma once

#include "platform/hashing/siphash.hpp"

#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane::platform::collections {

// The shard count of every table that names none: four per processor this
// process may run on, rounded up to a power of two, or 4 when that number
// cannot be read. Worked out on first use, then the same for the process.
std::size_t default_shard_count();

// The rule behind `default_shard_count`, for a processor count that may be
// unknown.
std::size_t shard_count_for_processors(std::optional<std::size_t> processors);

namespace detail {

// The power of two at or above `wanted`, and at least 2.
std::size_t shard_count_from(std::size_t wanted);

// A hash function for one new table: under a key of its own when the hash
// takes one, else as the type makes it.
template <class Hash>
Hash table_hash() {
    if constexpr (std::is_constructible_v<Hash, const hashing::SipKey&>)
        return Hash(hashing::fresh_table_key());
    else
        return Hash{};
}

// Calls `f` and tells whether a walk should go on: a function that returns
// bool stops the walk with false.
template <class F, class... A>
bool keep_walking(F& f, A&&... args) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, A...>, bool>) {
        return std::invoke(f, std::forward<A>(args)...);
    } else {
        std::invoke(f, std::forward<A>(args)...);
        return true;
    }
}

// What a sharded map and a sharded set share: the shards, choosing one by a
// key's hash, counting and walking.
template <class Table, class Hash, class Eq>
class Shards {
public:
    explicit Shards(std::size_t shard_count)
        : hash_(table_hash<Hash>()),
          count_(shard_count_from(shard_count)),
          shift_(64 - std::countr_zero(count_)),
          shards_(std::make_unique<Shard[]>(count_)) {
        // The shard and the bucket inside it come from one hash: its top
        // bits pick the shard, the table uses the rest.
        for (std::size_t i = 0; i < count_; ++i)
            shards_[i].table = Table(0, hash_);
    }
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;

    std::size_t shard_count() const { return count_; }
    const Hash& hash_function() const { return hash_; }

    // The sum of the shard sizes, each read under its lock.
    std::size_t size() const {
        std::size_t total = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            std::shared_lock lock(shards_[i].lock);
            total += shards_[i].table.size();
        }
        return total;
    }

    bool empty() const { return size() == 0; }

    void clear() {
        for (std::size_t i = 0; i < count_; ++i) {
            std::unique_lock lock(shards_[i].lock);
            shards_[i].table.clear();
        }
    }

    template <class Q>
    bool contains(const Q& key) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.lock);
        return shard.table.find(key) != shard.table.end();
    }

protected:
    struct Shard {
        mutable std::shared_mutex lock;
        Table table;
    };

    template <class Q>
    Shard& shard_for(const Q& key) const {
        return shards_[static_cast<std::uint64_t>(hash_(key)) >> shift_];
    }

    // `f` gets each stored element, shard by shard, under the shard's read
    // lock (`walk`) or write lock (`walk_mut`).
    template <class F>
    void walk(F&& f) const {
        for (std::size_t i = 0; i < count_; ++i) {
            std::shared_lock lock(shards_[i].lock);
            for (const auto& element : shards_[i].table)
                if (!f(element)) return;
        }
    }

    Shard& shard_at(std::size_t index) const { return shards_[index]; }

    template <class F>
    void walk_mut(F&& f) {
        for (std::size_t i = 0; i < count_; ++i) {
            std::unique_lock lock(shards_[i].lock);
            for (auto& element : shards_[i].table)
                if (!f(element)) return;
        }
    }

private:
    Hash hash_;
    std::size_t count_;
    int shift_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace detail

template <class K, class V, class Hash = hashing::KeyedHash, class Eq = std::equal_to<>>
class ShardedMap : public detail::Shards<std::unordered_map<K, V, Hash, Eq>, Hash, Eq> {
    using Base = detail::Shards<std::unordered_map<K, V, Hash, Eq>, Hash, Eq>;

public:
    explicit ShardedMap(std::size_t shard_count = default_shard_count()) : Base(shard_count) {}

    // A copy of the value.
    template <class Q>
    std::optional<V> get(const Q& key) const {
        std::optional<V> out;
        visit(key, [&out](const V& value) { out.emplace(value); });
        return out;
    }

    // Runs `f(const V&)` under the shard's read lock; false when absent.
    template <class Q, class F>
    bool visit(const Q& key, F&& f) const {
        auto& shard = this->shard_for(key);
        std::shared_lock lock(shard.lock);
        const auto found = shard.table.find(key);
        if (found == shard.table.end()) return false;
        std::invoke(f, std::as_const(found->second));
        return true;
    }

    // Runs `f(V&)` under the shard's write lock; false when absent.
    template <class Q, class F>
    bool modify(const Q& key, F&& f) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        const auto found = shard.table.find(key);
        if (found == shard.table.end()) return false;
        std::invoke(f, found->second);
        return true;
    }

    // Runs `f(V&)` under the shard's write lock on the value, made with
    // `V{}` when absent, and gives back what `f` returns.
    template <class F>
    decltype(auto) upsert(K key, F&& f) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        return std::invoke(f, shard.table[std::move(key)]);
    }

    // Stores `value` under `key`; gives back the value it replaced.
    std::optional<V> insert(K key, V value) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        auto [at, inserted] = shard.table.try_emplace(std::move(key), std::move(value));
        if (inserted) return std::nullopt;
        // try_emplace left `value` untouched when the key was present.
        std::optional<V> previous(std::move(at->second));
        at->second = std::move(value);  // NOLINT(bugprone-use-after-move): see above
        return previous;
    }

    // Stores `value` only when `key` is absent; true when it was stored.
    bool try_insert(K key, V value) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        return shard.table.try_emplace(std::move(key), std::move(value)).second;
    }

    template <class Q>
    std::optional<V> remove(const Q& key) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        const auto found = shard.table.find(key);
        if (found == shard.table.end()) return std::nullopt;
        std::optional<V> removed(std::move(found->second));
        shard.table.erase(found);
        return removed;
    }

    // Removes the entry under `key` when `pred(const V&)` holds, deciding
    // under the shard's write lock; the removed value, or none.
    template <class Q, class P>
    std::optional<V> remove_if(const Q& key, P&& pred) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        const auto found = shard.table.find(key);
        if (found == shard.table.end() || !std::invoke(pred, std::as_const(found->second))) return std::nullopt;
        std::optional<V> removed(std::move(found->second));
        shard.table.erase(found);
        return removed;
    }

    // Removes every entry for which `pred(const K&, const V&)` holds, one
    // shard at a time; how many entries the table holds after the walk.
    template <class P>
    std::size_t erase_where(P&& pred) {
        std::size_t left = 0;
        for (std::size_t i = 0; i < this->shard_count(); ++i) {
            auto& shard = this->shard_at(i);
            std::unique_lock lock(shard.lock);
            std::erase_if(shard.table, [&pred](const auto& entry) {
                return std::invoke(pred, entry.first, std::as_const(entry.second));
            });
            left += shard.table.size();
        }
        return left;
    }

    // `f(const K&, const V&)` for every entry; a function that returns bool
    // ends the walk by returning false.
    template <class F>
    void for_each(F&& f) const {
        this->walk([&f](const auto& entry) { return detail::keep_walking(f, entry.first, entry.second); });
    }

    // `f(const K&, V&)` for every entry, under each shard's write lock.
    template <class F>
    void for_each_mut(F&& f) {
        this->walk_mut([&f](auto& entry) { return detail::keep_walking(f, entry.first, entry.second); });
    }

    std::vector<K> keys() const {
        std::vector<K> out;
        for_each([&out](const K& key, const V&) { out.push_back(key); });
        return out;
    }
};

template <class K, class Hash = hashing::KeyedHash, class Eq = std::equal_to<>>
class ShardedSet : public detail::Shards<std::unordered_set<K, Hash, Eq>, Hash, Eq> {
    using Base = detail::Shards<std::unordered_set<K, Hash, Eq>, Hash, Eq>;

public:
    explicit ShardedSet(std::size_t shard_count = default_shard_count()) : Base(shard_count) {}

    // True when `key` was not there before.
    bool insert(K key) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        return shard.table.insert(std::move(key)).second;
    }

    // True when `key` was there.
    template <class Q>
    bool remove(const Q& key) {
        auto& shard = this->shard_for(key);
        std::unique_lock lock(shard.lock);
        const auto found = shard.table.find(key);
        if (found == shard.table.end()) return false;
        shard.table.erase(found);
        return true;
    }

    // `f(const K&)` for every member; returning false from `f` ends the walk.
    template <class F>
    void for_each(F&& f) const {
        this->walk([&f](const K& key) { return detail::keep_walking(f, key); });
    }

    std::vector<K> values() const {
        std::vector<K> out;
        for_each([&out](const K& key) { out.push_back(key); });
        return out;
    }
};

}  // namespace korvane::platform::collections
