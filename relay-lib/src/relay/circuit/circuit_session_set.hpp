// What a verified circuit sends through: its set of hop sessions (one
// authenticated session per relay, in path order) as verification stores it
// in the manager's `circuit_sessions`, and the send slot that binds one send
// to a target over those sessions and to the first relay's difficulty
// policy. Shared by circuit verification, the session handles and the
// session packet encoding.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/text/kept_text.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/session/authenticated_session.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// One relay's session of a circuit; the circuit's owner is its initiator.
using HopSession = session::AuthenticatedSession;

struct CircuitSessionSet {
    // The circuit it was verified for: its key in `circuit_sessions`.
    CircuitId circuit_id;
    // The path that was verified, owner first.
    std::vector<dht::NodeRecord> path;
    // One per relay, in path order.
    std::vector<std::shared_ptr<HopSession>> sessions;
    // The circuit's revision the verification ran under.
    std::uint64_t revision = 0;
    // True while the set is the circuit's stored one; cleared when it is
    // invalidated, so holders of an older set see it ended.
    std::atomic<bool> active{true};
};

// The earliest expiry of the set's hop sessions; none without sessions.
std::optional<platform::runtime::Instant> earliest_session_expiry(const CircuitSessionSet& set);

// The difficulty of one encoded size, filled by the first encoding on a slot.
struct ScaledDifficulty {
    std::size_t payload_size = 0;
    pow::Difficulty difficulty;
};

// A slot's cache of that difficulty, kept in the slot: the first fill wins
// and stays, later fills are refused. Neither reading nor filling waits: a
// send that finds the cell empty, or being filled by another send over the
// same slot, scales the difficulty itself, which gives the same value. A
// moved cell takes what the other held and leaves it empty; a slot is not
// moved while a send encodes over it.
class ScaledDifficultyCell {
public:
    ScaledDifficultyCell() = default;
    ScaledDifficultyCell(ScaledDifficultyCell&& other) noexcept { take(other); }
    ScaledDifficultyCell& operator=(ScaledDifficultyCell&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    // The value once a fill has finished; null before.
    const ScaledDifficulty* get() const noexcept {
        return state_.load(std::memory_order_acquire) == kFull ? &value_ : nullptr;
    }

    // Stores `value` when no fill came first; whether it did.
    bool fill(const ScaledDifficulty& value) noexcept {
        std::uint8_t empty = kEmpty;
        if (!state_.compare_exchange_strong(empty, kFilling, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        value_ = value;
        state_.store(kFull, std::memory_order_release);
        return true;
    }

private:
    static constexpr std::uint8_t kEmpty = 0;
    static constexpr std::uint8_t kFilling = 1;
    static constexpr std::uint8_t kFull = 2;

    void take(ScaledDifficultyCell& other) noexcept {
        const ScaledDifficulty* held = other.get();
        if (held) value_ = *held;
        state_.store(held ? kFull : kEmpty, std::memory_order_release);
        other.state_.store(kEmpty, std::memory_order_release);
    }

    std::atomic<std::uint8_t> state_{kEmpty};
    ScaledDifficulty value_;
};

// A slot's own copy of an identity text (43 characters), in place when it
// has at most 48, so that taking a slot for each send costs no allocation.
using SlotText = platform::text::KeptText<48>;

struct CircuitSendSlot {
    // The circuit id and path element 1 of `sessions`, borrowed from the set
    // the slot holds.
    std::string_view circuit_id{};
    std::string_view first_relay{};
    SlotText target;  // the identity bytes as the caller gave them
    pow::Difficulty base_difficulty;
    std::shared_ptr<CircuitSessionSet> sessions;
    ScaledDifficultyCell scaled_difficulty{};
    // The owner's attachment at the first relay.
    RelayDifficulty first_relay_policy;
};

}  // namespace korvane::relay::circuit
