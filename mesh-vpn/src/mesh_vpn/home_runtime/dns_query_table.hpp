// The outstanding DNS queries of one Home client, as its DNS observer keeps
// them: the open queries with their records, the keys that were asked twice
// while open (blocked: their answers are no longer matched), and the order
// in which keys arrived, each entry with a 64-bit value and a 32-bit tag of
// the observer's. At most 16 keys at once; the order queue is compacted once
// it holds 32 entries, so it never grows past that. Both maps hash under a
// key of their own, drawn for each table, so no set of keys a client picks
// can crowd one bucket. One task uses a table; it has no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hashing/siphash.hpp"

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::size_t kDnsQueryKeys = 16;
inline constexpr std::size_t kDnsQueryOrderCapacity = 32;
// The tag an entry gets once it no longer counts (its `live` flag is what
// compaction reads, so a caller's own tag never makes an entry dead).
inline constexpr std::uint32_t kDeadEntryTag = 0xffff'ffffu;

// Two 16-byte addresses and two 16-bit values, compared field by field.
struct DnsQueryKey {
    std::array<std::uint8_t, 16> first_address{};
    std::array<std::uint8_t, 16> second_address{};
    std::uint16_t first_value = 0;
    std::uint16_t second_value = 0;
    friend bool operator==(const DnsQueryKey&, const DnsQueryKey&) = default;
};

class DnsQueryKeyHash {
public:
    DnsQueryKeyHash() : hash_(platform::hashing::fresh_table_key()) {}
    std::size_t operator()(const DnsQueryKey& key) const {
        std::array<std::uint8_t, 36> bytes{};
        std::copy(key.first_address.begin(), key.first_address.end(), bytes.begin());
        std::copy(key.second_address.begin(), key.second_address.end(), bytes.begin() + 16);
        bytes[32] = static_cast<std::uint8_t>(key.first_value >> 8);
        bytes[33] = static_cast<std::uint8_t>(key.first_value);
        bytes[34] = static_cast<std::uint8_t>(key.second_value >> 8);
        bytes[35] = static_cast<std::uint8_t>(key.second_value);
        return hash_.hash_bytes(bytes);
    }

private:
    platform::hashing::KeyedHash hash_;
};

enum class DnsQueryRegistration : std::uint8_t { Opened = 0, Blocked = 1, Refused = 2, Overflow = 3 };

// One entry of the order queue.
struct DnsQueryOrderEntry {
    std::uint64_t value = 0;
    std::uint32_t tag = 0;
    DnsQueryKey key;
    bool blocked = false;
    bool live = true;
};

template <class Record>
class DnsQueryTable {
public:
    struct OpenQuery {
        Record record;
        std::uint64_t position = 0;
    };
    using OpenMap = std::unordered_map<DnsQueryKey, OpenQuery, DnsQueryKeyHash>;
    using BlockedMap = std::unordered_map<DnsQueryKey, std::uint64_t, DnsQueryKeyHash>;

    DnsQueryTable() {
        // Every table gets hash keys of its own (each hasher draws one).
        open_.reserve(kDnsQueryKeys);
        blocked_.reserve(kDnsQueryKeys);
        order_.reserve(kDnsQueryOrderCapacity);
    }

    const OpenMap& open() const { return open_; }
    const BlockedMap& blocked() const { return blocked_; }
    const std::vector<DnsQueryOrderEntry>& order() const { return order_; }
    // Entries discarded from the order queue so far.
    std::uint64_t base() const { return base_; }

    // 0 opened, 1 blocked (the key was open: its query is dropped and its
    // later answers find nothing), 2 refused (already blocked, or the table
    // is full), 3 overflow (a key was open but no more keys can be blocked;
    // it is dropped). The record is dropped unless the query opened.
    DnsQueryRegistration register_query(const DnsQueryKey& key, Record record, std::uint64_t value, std::uint32_t tag) {
        if (blocked_.contains(key)) return DnsQueryRegistration::Refused;
        if (auto found = open_.find(key); found != open_.end()) {
            kill(found->second.position);
            open_.erase(found);
            if (blocked_.size() > kDnsQueryKeys - 1) return DnsQueryRegistration::Overflow;
            const std::uint64_t position = push(key, value, tag, true);
            blocked_.emplace(key, position);
            return DnsQueryRegistration::Blocked;
        }
        if (open_.size() + blocked_.size() > kDnsQueryKeys - 1) return DnsQueryRegistration::Refused;
        const std::uint64_t position = push(key, value, tag, false);
        open_.emplace(key, OpenQuery{std::move(record), position});
        return DnsQueryRegistration::Opened;
    }

    // The open query's record, removed; none for a blocked or unknown key.
    std::optional<Record> take_query(const DnsQueryKey& key) {
        const auto found = open_.find(key);
        if (found == open_.end()) return std::nullopt;
        kill(found->second.position);
        std::optional<Record> record(std::move(found->second.record));
        open_.erase(found);
        return record;
    }

    // Ends every entry at the front of the order queue whose value is below
    // `now` (values grow in arrival order): an open query is removed,
    // its record dropped; a blocked key is unblocked. Dead entries are
    // passed over and the ended ones leave the queue.
    void expire(std::uint64_t now) {
        std::size_t ended = 0;
        for (; ended < order_.size(); ++ended) {
            DnsQueryOrderEntry& entry = order_[ended];
            if (!entry.live) continue;
            if (entry.value >= now) break;
            if (entry.blocked)
                blocked_.erase(entry.key);
            else
                open_.erase(entry.key);
            entry.live = false;
        }
        order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(ended));
        base_ += ended;
    }

    // The value of the oldest live entry, if any.
    std::optional<std::uint64_t> next_value() const {
        for (const DnsQueryOrderEntry& entry : order_)
            if (entry.live) return entry.value;
        return std::nullopt;
    }

private:
    void kill(std::uint64_t position) {
        if (position < base_ || position - base_ >= order_.size()) return;
        DnsQueryOrderEntry& entry = order_[position - base_];
        entry.tag = kDeadEntryTag;
        entry.live = false;
    }

    std::uint64_t push(const DnsQueryKey& key, std::uint64_t value, std::uint32_t tag, bool blocked) {
        if (order_.size() >= kDnsQueryOrderCapacity) compact();
        order_.push_back(DnsQueryOrderEntry{value, tag, key, blocked, true});
        return base_ + order_.size() - 1;
    }

    // Drops the dead entries; the live ones keep their order and their keys
    // get their new positions.
    void compact() {
        base_ += order_.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (!order_[i].live) continue;
            order_[kept] = order_[i];
            const std::uint64_t position = base_ + kept;
            if (order_[kept].blocked) {
                blocked_.at(order_[kept].key) = position;
            } else {
                open_.at(order_[kept].key).position = position;
            }
            ++kept;
        }
        order_.resize(kept);
    }

    OpenMap open_;
    BlockedMap blocked_;
    std::vector<DnsQueryOrderEntry> order_;
    std::uint64_t base_ = 0;
};

template <class Record>
DnsQueryTable<Record> new_dns_query_table() {
    return DnsQueryTable<Record>();
}

template <class Record>
DnsQueryRegistration register_dns_query(DnsQueryTable<Record>& table, const DnsQueryKey& key, Record record,
                                        std::uint64_t value, std::uint32_t tag) {
    return table.register_query(key, std::move(record), value, tag);
}

template <class Record>
void expire_dns_queries(DnsQueryTable<Record>& table, std::uint64_t now) {
    table.expire(now);
}

template <class Record>
std::optional<Record> take_dns_query(DnsQueryTable<Record>& table, const DnsQueryKey& key) {
    return table.take_query(key);
}

}  // namespace korvane::mesh_vpn::home_runtime
