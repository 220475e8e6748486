// Small routines the Home host's gateway, DNS, session and admission code
// share: flushing a cache's pending removals, building a gateway worker's
// record and a session's channel bundle, taking a session's reporter and
// preparing an admission waiter's exchange. They are templates over the
// caller's own records: each touches only the fields named here.
#pragma once

#include "platform/collections/expiring_cache.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::mesh_vpn::home_runtime {

// A set of keys waiting to leave a cache, hashed under a key of its own.
template <class K>
using PendingRemovals = std::unordered_set<K, platform::hashing::KeyedHash, std::equal_to<>>;

template <class K>
PendingRemovals<K> new_pending_removals() {
    return PendingRemovals<K>(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key()));
}

// Empties `pending` (replaced by an empty set under fresh hash keys) and
// removes each of its keys that `cache` still holds. Returns how many
// entries left the cache.
template <class K, class V, class H, class E>
std::size_t flush_pending_evictions(PendingRemovals<K>& pending,
                                    platform::collections::ExpiringCache<K, V, H, E>& cache) {
    PendingRemovals<K> taken = std::exchange(pending, new_pending_removals<K>());
    std::size_t evicted = 0;
    for (const K& key : taken) {
        if (cache.remove(key)) ++evicted;
    }
    return evicted;
}

inline constexpr std::size_t kGatewayWorkerQueueItems = 512;

// A gateway worker's record: its queue (both ends), an empty table under
// fresh hash keys, a one-permit semaphore that serialises its turns, and
// the caller's value, shared state and handle.
template <class Item, class Key, class Entry, class Value, class Shared, class Handle>
struct GatewayWorkerRecord {
    platform::runtime::mpsc::Sender<Item> queue_in;
    platform::runtime::mpsc::Receiver<Item> queue_out;
    std::unordered_map<Key, Entry, platform::hashing::KeyedHash, std::equal_to<>> table;
    std::shared_ptr<platform::runtime::Semaphore> turn;
    Value value;
    Shared shared;
    Handle handle;
};

template <class Item, class Key, class Entry, class Value, class Shared, class Handle>
GatewayWorkerRecord<Item, Key, Entry, Value, Shared, Handle> new_gateway_worker_record(Value value, Shared shared,
                                                                                       Handle handle) {
    auto [in, out] = platform::runtime::mpsc::channel<Item>(kGatewayWorkerQueueItems);
    return GatewayWorkerRecord<Item, Key, Entry, Value, Shared, Handle>{
        std::move(in),
        std::move(out),
        std::unordered_map<Key, Entry, platform::hashing::KeyedHash, std::equal_to<>>(
            0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
        std::make_shared<platform::runtime::Semaphore>(1),
        std::move(value),
        std::move(shared),
        std::move(handle)};
}

// A session's outcome cell starts at this state: still running.
inline constexpr std::uint8_t kSessionOutcomeRunning = 3;
inline constexpr std::size_t kSessionControlItems = 16;
inline constexpr std::size_t kSessionDataItems = 128;

template <class Control, class Data>
struct SessionSendEnds {
    std::shared_ptr<std::atomic<std::uint8_t>> outcome;
    platform::runtime::mpsc::Sender<Control> control;
    platform::runtime::mpsc::Sender<Data> data;
};
template <class Control, class Data>
struct SessionReceiveEnds {
    std::shared_ptr<std::atomic<std::uint8_t>> outcome;
    platform::runtime::mpsc::Receiver<Control> control;
    platform::runtime::mpsc::Receiver<Data> data;
};

// One outcome cell shared by both halves, a control queue of 16 and a data
// queue of 128.
template <class Control, class Data>
std::pair<SessionSendEnds<Control, Data>, SessionReceiveEnds<Control, Data>> new_session_channels() {
    auto outcome = std::make_shared<std::atomic<std::uint8_t>>(kSessionOutcomeRunning);
    auto [control_in, control_out] = platform::runtime::mpsc::channel<Control>(kSessionControlItems);
    auto [data_in, data_out] = platform::runtime::mpsc::channel<Data>(kSessionDataItems);
    return {SessionSendEnds<Control, Data>{outcome, std::move(control_in), std::move(data_in)},
            SessionReceiveEnds<Control, Data>{outcome, std::move(control_out), std::move(data_out)}};
}

// A session's reporter slot: the reporter (anything with `is_closed()` and
// an rvalue `send(text)`, such as a one-shot sender of text) and the 16
// bytes kept beside it.
template <class Reporter>
struct SessionReporterSlot {
    std::optional<Reporter> reporter;
    std::array<std::uint8_t, 16> tag{};
};

// Takes the reporter out of `slot`; while it is still listened to, hands it
// `text` (when given). Returns the 16 bytes kept beside it.
template <class Reporter>
std::array<std::uint8_t, 16> take_session_reporter(SessionReporterSlot<Reporter>& slot,
                                                   std::optional<std::string> text) {
    std::optional<Reporter> reporter = std::exchange(slot.reporter, std::nullopt);
    if (reporter && text && !reporter->is_closed()) (void)std::move(*reporter).send(std::move(*text));
    return slot.tag;
}

// A list of pending admissions: its 32-byte header and its entries (key,
// value).
template <class Key, class Entry>
struct AdmissionWaitList {
    std::array<std::uint8_t, 32> header{};
    std::vector<std::pair<Key, Entry>> entries;
};

template <class Shared, class Key, class Entry, class Waiter>
struct AdmissionExchange {
    Shared shared;
    std::unordered_map<Key, Entry, platform::hashing::KeyedHash, std::equal_to<>> entries;
    std::array<std::uint8_t, 32> header{};
    Waiter waiter;
};

struct NoAdmissionWaiter {
    friend bool operator==(NoAdmissionWaiter, NoAdmissionWaiter) = default;
};

// With a pending waiter in `waiter_slot` (taken out of it), the exchange of
// `shared`, the list's entries under fresh hash keys, its header and the
// waiter; without one, `NoAdmissionWaiter` and the list is dropped.
template <class Shared, class Key, class Entry, class Waiter>
std::variant<AdmissionExchange<Shared, Key, Entry, Waiter>, NoAdmissionWaiter> prepare_admission_waiter(
    Shared shared, std::optional<Waiter>& waiter_slot, AdmissionWaitList<Key, Entry> list) {
    std::optional<Waiter> waiter = std::exchange(waiter_slot, std::nullopt);
    if (!waiter) return NoAdmissionWaiter{};
    std::unordered_map<Key, Entry, platform::hashing::KeyedHash, std::equal_to<>> entries(
        list.entries.size(), platform::hashing::KeyedHash(platform::hashing::fresh_table_key()));
    for (auto& [key, entry] : list.entries)
        entries.insert_or_assign(std::move(key), std::move(entry));
    return AdmissionExchange<Shared, Key, Entry, Waiter>{std::move(shared), std::move(entries), list.header,
                                                         std::move(*waiter)};
}

}  // namespace korvane::mesh_vpn::home_runtime
