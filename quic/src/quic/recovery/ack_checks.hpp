// What one received ACK frame says, checked against what was sent: the
// packets it newly acknowledges (or the violation when it acknowledges a
// packet never sent), the ACK delay it reports, and whether the peer's ECN
// counts hold up. The connection's ACK processing acts on the answers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "quic/errors/transport_error.hpp"
#include "quic/frame/frame.hpp"
#include "quic/ranges/array_range_set.hpp"
#include "quic/spaces/sent_packet.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// The numbers among `sent` that `frame` acknowledges. PROTOCOL_VIOLATION
// ("unsent packet acked") when it reaches `next_packet_number` or covers
// `skipped`, a number deliberately never used; nothing is changed then.
std::expected<ArrayRangeSet, TransportError> newly_acknowledged(const SentPacketMap& sent,
                                                                std::uint64_t next_packet_number, const Ack& frame,
                                                                std::optional<std::uint64_t> skipped);

// The frame's encoded delay scaled by the peer's exponent (saturating),
// capped at the peer's maximum ACK delay.
Duration decode_ack_delay(std::uint64_t encoded, std::uint8_t exponent, Duration max_ack_delay);

struct EcnCheck {
    // Why the counts fail validation (a fixed text), or null.
    const char* failure = nullptr;
    // How many more CE marks the peer reports than before.
    std::uint64_t ce_increase = 0;
};

// Checks the counts an ACK frame reports against the ones stored before it:
// none may go back, and the increases must cover the `newly_acked` packets
// (all sent with ECT(0)) without any ECT(1).
EcnCheck check_ecn_counts(const EcnCounts& stored, const EcnCounts& reported, std::uint64_t newly_acked);

}  // namespace korvane::quic
