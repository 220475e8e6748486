// A bounded ledger of outstanding route attempts: for each key (a message
// id, a pair of identities...) the attempt record that says which circuit
// carried the attempt to which target and when. Every stored attempt is also
// an outstanding send on its circuit's health record, so that unanswered
// attempts are noticed by the acknowledgement sweep; taking an attempt out
// turns it into an acknowledgement or releases the send. The network layer
// and the mesh relay bridge each own ledgers with their own key, record,
// capacity and window. Any task may call any operation.
//
// The record type is the owner's; the ledger reads four members of it:
// `circuit_id` (the circuit's id text), `target_key` (the target's key on
// the circuit's health record), `sent_at` and `take_sample` (whether its
// acknowledgement may serve as a round-trip sample).
#pragma once

#include "platform/collections/sharded_map.hpp"
#include "relay/circuit/attempt_ledger_error.hpp"
#include "relay/circuit/health_probing.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::relay::circuit {

template <class A>
concept RouteAttempt = std::movable<A> && requires(const A& attempt) {
    { attempt.circuit_id } -> std::convertible_to<std::string_view>;
    { attempt.target_key } -> std::convertible_to<std::string_view>;
    { attempt.sent_at } -> std::convertible_to<platform::runtime::Instant>;
    { attempt.take_sample } -> std::convertible_to<bool>;
};

template <class Key, RouteAttempt Attempt, class Hash = platform::hashing::KeyedHash>
class RouteAttemptLedger {
public:
    // Use `new_route_attempt_ledger`.
    RouteAttemptLedger(std::shared_ptr<CircuitManager> circuits, std::uint64_t capacity,
                       platform::runtime::Duration window)
        : circuits_(std::move(circuits)), capacity_(capacity), window_(window) {}

    // Stores `attempt` under `key`, replacing (and releasing the send of) an
    // earlier one, then registers its send. A new key is refused while the
    // ledger holds `capacity` keys; the attempt is then dropped and nothing
    // is registered. Concurrent new keys may exceed the capacity by the
    // number of callers minus one.
    std::expected<void, AttemptLedgerError> record_route_attempt(Key key, Attempt attempt) {
        if (!attempts_.contains(key) && attempts_.size() >= capacity_)
            return std::unexpected(AttemptLedgerError::AttemptLedgerFull);
        const std::string circuit_id(attempt.circuit_id);
        const std::string target_key(attempt.target_key);
        const platform::runtime::Instant sent_at = attempt.sent_at;
        if (auto replaced = attempts_.insert(std::move(key), std::move(attempt))) release(*replaced);
        record_circuit_send(*circuits_, circuit_id, target_key, sent_at);
        return {};
    }

    // Takes out the attempt under `key` when it went through `circuit_id`,
    // and records its acknowledgement for `target_key` at `acked_at`.
    // `UnknownAttempt` when nothing is stored under the key, `OtherCircuit`
    // (the attempt stays) when it went through another circuit.
    std::expected<Attempt, AttemptLedgerError> take_acknowledged_attempt(const Key& key, std::string_view circuit_id,
                                                                         std::string_view target_key,
                                                                         platform::runtime::Instant acked_at) {
        auto taken = attempts_.remove_if(
            key, [&](const Attempt& stored) { return std::string_view(stored.circuit_id) == circuit_id; });
        if (!taken) {
            return std::unexpected(attempts_.contains(key) ? AttemptLedgerError::OtherCircuit
                                                           : AttemptLedgerError::UnknownAttempt);
        }
        record_circuit_acknowledgement(*circuits_, circuit_id, target_key, taken->sent_at, acked_at,
                                       taken->take_sample);
        return std::move(*taken);
    }

    // Takes out whatever attempt is stored under `key` and records its
    // acknowledgement on its own circuit and target at `acked_at`; none when
    // nothing is stored.
    std::optional<Attempt> complete_route_attempt(const Key& key, platform::runtime::Instant acked_at) {
        auto taken = attempts_.remove(key);
        if (!taken) return std::nullopt;
        record_circuit_acknowledgement(*circuits_, taken->circuit_id, taken->target_key, taken->sent_at, acked_at,
                                       taken->take_sample);
        return taken;
    }

    // Takes out the attempt under `key` when `target_key` is the target it
    // awaits, and records its acknowledgement on its own circuit at
    // `acked_at`. `UnknownAttempt` when nothing is stored under the key,
    // `OtherTarget` (the attempt stays) when it awaits another target.
    std::expected<Attempt, AttemptLedgerError> complete_route_attempt_from(const Key& key, std::string_view target_key,
                                                                           platform::runtime::Instant acked_at) {
        auto taken = attempts_.remove_if(
            key, [&](const Attempt& stored) { return std::string_view(stored.target_key) == target_key; });
        if (!taken) {
            return std::unexpected(attempts_.contains(key) ? AttemptLedgerError::OtherTarget
                                                           : AttemptLedgerError::UnknownAttempt);
        }
        record_circuit_acknowledgement(*circuits_, taken->circuit_id, taken->target_key, taken->sent_at, acked_at,
                                       taken->take_sample);
        return std::move(*taken);
    }

    bool contains(const Key& key) const { return attempts_.contains(key); }

    // Takes out every attempt whose window has passed at `now` (sent at or
    // before now - window). Their sends stay on the health records, where
    // the acknowledgement sweep judges them.
    std::vector<std::pair<Key, Attempt>> take_expired_attempts(platform::runtime::Instant now) {
        std::vector<Key> expired;
        attempts_.for_each([&](const Key& key, const Attempt& attempt) {
            if (attempt.sent_at + window_ <= now) expired.push_back(key);
        });
        std::vector<std::pair<Key, Attempt>> taken;
        for (Key& key : expired) {
            auto attempt =
                attempts_.remove_if(key, [&](const Attempt& stored) { return stored.sent_at + window_ <= now; });
            if (attempt) taken.emplace_back(std::move(key), std::move(*attempt));
        }
        return taken;
    }

    // Takes out the attempt under `key` only when it was sent at `sent_at`
    // (a newer attempt under the key stays), releasing its send.
    std::optional<Attempt> remove_route_attempt(const Key& key, platform::runtime::Instant sent_at) {
        auto taken = attempts_.remove_if(key, [&](const Attempt& stored) { return stored.sent_at == sent_at; });
        if (taken) release(*taken);
        return taken;
    }

    // The earliest sent instant plus the window; none when empty.
    std::optional<platform::runtime::Instant> next_attempt_expiry() const {
        std::optional<platform::runtime::Instant> earliest;
        attempts_.for_each([&](const Key&, const Attempt& attempt) {
            if (!earliest || attempt.sent_at < *earliest) earliest = attempt.sent_at;
        });
        if (!earliest) return std::nullopt;
        return *earliest + window_;
    }

    std::size_t size() const { return attempts_.size(); }
    std::uint64_t capacity() const { return capacity_; }
    platform::runtime::Duration window() const { return window_; }

private:
    void release(const Attempt& attempt) {
        release_circuit_send(*circuits_, attempt.circuit_id, attempt.target_key, attempt.sent_at);
    }

    platform::collections::ShardedMap<Key, Attempt, Hash> attempts_;
    std::shared_ptr<CircuitManager> circuits_;
    std::uint64_t capacity_;
    platform::runtime::Duration window_;
};

template <class Key, RouteAttempt Attempt, class Hash = platform::hashing::KeyedHash>
std::unique_ptr<RouteAttemptLedger<Key, Attempt, Hash>> new_route_attempt_ledger(
    std::shared_ptr<CircuitManager> circuits, std::uint64_t capacity, platform::runtime::Duration window) {
    return std::make_unique<RouteAttemptLedger<Key, Attempt, Hash>>(std::move(circuits), capacity, window);
}

}  // namespace korvane::relay::circuit
