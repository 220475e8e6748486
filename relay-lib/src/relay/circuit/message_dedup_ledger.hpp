// The receiver's memory of recently delivered chat messages: for each message
// that reaches the mailbox it tells whether the message is new, a repeat of
// one already handed to the application, one still being handed over, or a
// reuse of a message id with other content. A new message gets a reservation;
// the receiver commits it once the application has stored the message, and a
// reservation dropped uncommitted leaves the message deliverable when the
// sender repeats it. The ledger is bounded globally (65,536 entries) and per
// sender (3,840 entries, less under pressure), and answers `Saturated` when
// it cannot make room, so the message is left for redelivery.
//
// Nothing is kept on disk. Messages are remembered by keyed BLAKE3 digests
// under a key drawn once per process from the secure generator, so the
// ledger's contents mean nothing outside the running process. Any task may
// call any operation; one mutex guards the whole ledger, and digests are
// computed before it is taken.
#pragma once

#include "platform/runtime/clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace korvane::relay::circuit {

// Committed messages are forgotten this long after their commit.
inline constexpr std::chrono::seconds kDedupExpiry{300};
// Under pressure, committed messages at least this old may be evicted.
inline constexpr std::chrono::seconds kDedupEvictionAge{120};
// Above this many entries (pending plus committed) the fair share applies.
inline constexpr std::size_t kDedupPressureThreshold = 49'151;
// The most entries the ledger holds.
inline constexpr std::size_t kDedupCapacity = 65'536;
// The most entries one sender holds.
inline constexpr std::size_t kDedupSenderCap = 3'840;
// The commit order is purged of stale items once it holds more than this.
inline constexpr std::size_t kDedupCommitOrderCompaction = 131'072;

using DedupDigest = std::array<std::uint8_t, 32>;

class MessageDedupLedger;

// The right to record one new message as delivered. Armed when handed out;
// `commit_reservation` records the message and disarms it; dropping it armed
// forgets the pending message, which is then new again.
class DedupReservation {
public:
    DedupReservation(DedupReservation&& other) noexcept;
    DedupReservation& operator=(DedupReservation&& other) noexcept;
    DedupReservation(const DedupReservation&) = delete;
    DedupReservation& operator=(const DedupReservation&) = delete;
    ~DedupReservation();

    bool armed() const { return ledger_ != nullptr; }

private:
    friend class MessageDedupLedger;
    friend void commit_reservation(DedupReservation& reservation);
    DedupReservation(std::shared_ptr<MessageDedupLedger> ledger, const DedupDigest& message);
    void drop();

    std::shared_ptr<MessageDedupLedger> ledger_;  // none once disarmed
    DedupDigest message_{};
};

// Records the reserved message as committed at the ledger clock's present
// instant. Does nothing for a disarmed reservation, or when the pending entry
// is gone.
void commit_reservation(DedupReservation& reservation);

enum class DedupOutcomeKind : std::uint8_t {
    Fresh = 1,            // a new message; the outcome carries its armed reservation
    AlreadySeen = 2,      // committed less than 300 s ago with the same kind and content
    ContentConflict = 3,  // same sender and message id, other kind or content
    StillDelivering = 4,  // reserved and not yet committed, same kind and content
    Saturated = 5,        // no room could be made: leave the message for redelivery
};

std::string_view to_string(DedupOutcomeKind kind);
std::ostream& operator<<(std::ostream& out, DedupOutcomeKind kind);

struct DedupOutcome {
    DedupOutcomeKind kind;
    // Present, and armed, exactly when `kind` is `Fresh`.
    std::optional<DedupReservation> reservation;
};

// What the ledger holds, for diagnostics and tests.
struct DedupLedgerCounts {
    std::size_t pending = 0;
    std::size_t committed = 0;
    std::size_t senders = 0;
    std::size_t commit_order = 0;  // items, stale ones included
};

class MessageDedupLedger : public std::enable_shared_from_this<MessageDedupLedger> {
    struct Passkey {};

public:
    // Reads its instants from `clock`.
    static std::shared_ptr<MessageDedupLedger> create(std::shared_ptr<platform::runtime::Clock> clock);
    MessageDedupLedger(Passkey, std::shared_ptr<platform::runtime::Clock> clock);
    ~MessageDedupLedger();
    MessageDedupLedger(const MessageDedupLedger&) = delete;
    MessageDedupLedger& operator=(const MessageDedupLedger&) = delete;

    DedupOutcome check_and_reserve_message(std::span<const std::uint8_t> sender,
                                           std::span<const std::uint8_t> message_id, std::uint8_t kind,
                                           std::span<const std::uint8_t> content);
    DedupOutcome check_and_reserve_message(std::string_view sender, std::string_view message_id, std::uint8_t kind,
                                           std::string_view content);

    DedupLedgerCounts counts() const;
    // Pending plus committed entries of one sender.
    std::size_t sender_entries(std::span<const std::uint8_t> sender) const;
    std::size_t sender_entries(std::string_view sender) const;

private:
    friend class DedupReservation;
    friend void commit_reservation(DedupReservation& reservation);
    struct State;

    void commit(const DedupDigest& message);
    void forget_pending(const DedupDigest& message);

    std::shared_ptr<platform::runtime::Clock> clock_;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::relay::circuit
