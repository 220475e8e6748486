// The connection ids the peer gave us, in a window of 5 sequence numbers:
// the id in use and up to four spares for when the path changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "quic/packet/connection_id.hpp"

namespace korvane::quic {

// An id as a NEW_CONNECTION_ID frame or the endpoint hands it out.
struct IssuedId {
    std::uint64_t sequence = 0;
    ConnectionId id;
    ResetToken reset_token;
};

// Sequence numbers [start, end) that were retired.
struct RetiredRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const RetiredRange&, const RetiredRange&) = default;
};

class RemoteIdQueue {
public:
    static constexpr std::size_t kSlots = 5;

    // The id from the handshake: sequence 0, without a reset token.
    explicit RemoteIdQueue(const ConnectionId& initial);

    struct Accepted {
        // When the id in use changed: the ids retired and the new token.
        std::optional<std::pair<RetiredRange, ResetToken>> retired;
    };
    struct AlreadyRetired {};
    struct OverLimit {};
    using InsertResult = std::variant<Accepted, AlreadyRetired, OverLimit>;

    // The caller refuses NEW_CONNECTION_ID frames whose retire-prior-to
    // exceeds their sequence number.
    InsertResult insert_remote_id(const IssuedId& issued, std::uint64_t retire_prior_to);

    // Moves to the next id the queue holds: its reset token and the range of
    // sequence numbers left behind. None when no spare is held.
    std::optional<std::pair<ResetToken, RetiredRange>> next_remote_id();

    // The handshake settled on another id for sequence 0 (the peer's own
    // choice, or a Retry's): it replaces the one in use, without a token.
    void replace_active_remote_id(const ConnectionId& id) { slots_[cursor_] = Slot{id, std::nullopt}; }

    const ConnectionId& active_remote_id() const { return slots_[cursor_]->id; }
    std::optional<ResetToken> active_reset_token() const { return slots_[cursor_]->token; }
    std::uint64_t active_sequence() const { return offset_; }

private:
    struct Slot {
        ConnectionId id;
        std::optional<ResetToken> token;
    };

    std::array<std::optional<Slot>, kSlots> slots_;
    std::size_t cursor_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace korvane::quic
