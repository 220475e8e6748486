// The first two steps of receiving a packet: removing header protection
// (and spotting a stateless reset), and opening the payload with the key its
// space and key phase call for. These are the outcomes the connection's
// receive path (packet_crypto.cpp, packet_intake.cpp) passes between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "quic/errors/transport_error.hpp"
#include "quic/packet/packet_header.hpp"

namespace korvane::quic {

struct HeaderStripOutcome {
    std::optional<DecodedPacket> packet;
    bool reset_token_matched = false;
};

// `HeaderStripOutcome` of a short-header packet read in place.
struct ShortStripOutcome {
    std::optional<ShortPacket> packet;
    bool reset_token_matched = false;
};

struct PayloadOpened {
    std::uint64_t packet_number = 0;
    // The peer answered our own key update with the current keys.
    bool outgoing_update_acknowledged = false;
    // The packet opened with the next keys: the peer updated its keys.
    bool peer_key_update = false;
};

// Retry and Version Negotiation packets carry neither number nor
// encryption.
struct PayloadUnprotected {};
// The payload did not authenticate.
struct PayloadRejected {};

// The reserved bits of a short header's first byte.
inline constexpr std::uint8_t kShortReservedBits = 0x18;

inline constexpr std::string_view kPacketCryptoTarget = "vaskel_proto::connection::packet_crypto";

// Whether the datagram's last 16 bytes are the peer's reset token. The token
// is a secret of the peer's: compared in constant time.
bool ends_with_token(std::span<const std::uint8_t> data, const std::optional<ResetToken>& token);

// The packet-number space of a decoded header; none for Retry and Version
// Negotiation.
std::optional<PacketNumberSpace> header_space(const PacketHeader& header);

using PayloadOpenOutcome = std::variant<PayloadOpened, PayloadUnprotected, PayloadRejected, TransportError>;

}  // namespace korvane::quic
