// The numbers the QUIC specifications fix, named once for every part of the
// engine that uses them, each with the section that sets it: the transport
// (RFC 9000) and loss detection (RFC 9002). Settings the engine chooses
// itself stay with their settings; these are the protocol's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/timing/duration.hpp"

namespace korvane::quic {

// --- sizes and limits (RFC 9000) ---------------------------------------------

// The smallest maximum datagram size a path must carry: Initial datagrams and
// path validation are padded to it, and no smaller max_udp_payload_size is
// valid (RFC 9000, sections 14, 14.1, 8.2.1 and 18.2).
inline constexpr std::size_t kMinDatagramSize = 1200;
// The largest UDP payload: the default of max_udp_payload_size (RFC 9000,
// section 18.2).
inline constexpr std::size_t kMaxUdpPayloadSize = 65527;
// Every variable-length integer, and so every packet number, stream offset
// and flow-control limit, stays below this (RFC 9000, section 16).
inline constexpr std::uint64_t kVarIntLimit = std::uint64_t{1} << 62;
// The most streams of one direction a peer may allow (RFC 9000, section 4.6).
inline constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;
// The longest connection id of version 1 (RFC 9000, section 17.2).
inline constexpr std::size_t kMaxConnectionIdLength = 20;
// The length of a stateless-reset token (RFC 9000, section 10.3).
inline constexpr std::size_t kResetTokenLength = 16;
// The smallest stateless reset: five unpredictable bytes and the token; no
// valid short-header packet is shorter (RFC 9000, section 10.3).
inline constexpr std::size_t kMinStatelessResetSize = 5 + kResetTokenLength;

// --- transport parameters (RFC 9000, section 18.2) ---------------------------

// ack_delay_exponent when the peer sends none.
inline constexpr std::uint64_t kDefaultAckDelayExponent = 3;
// Larger ack_delay_exponent values are invalid.
inline constexpr std::uint64_t kMaxAckDelayExponent = 20;
// max_ack_delay when the peer sends none.
inline constexpr Duration kDefaultMaxAckDelay = Duration::from_millis(25);
// max_ack_delay values of this many milliseconds or more are invalid.
inline constexpr std::uint64_t kMaxAckDelayLimitMillis = std::uint64_t{1} << 14;
// active_connection_id_limit when the peer sends none, and the least value
// it may send.
inline constexpr std::uint64_t kDefaultActiveConnectionIdLimit = 2;

// --- loss detection (RFC 9002) -----------------------------------------------

// How many packets after it a newer acknowledged one may have been sent
// before a packet counts as lost (RFC 9002, section 6.1.1).
inline constexpr std::uint64_t kPacketThreshold = 3;
// The time threshold is 9/8 of the RTT: 1 + 2^-kTimeThresholdExponent
// (RFC 9002, section 6.1.2).
inline constexpr std::uint32_t kTimeThresholdExponent = 3;
inline constexpr double kTimeThreshold = 1.0 + 1.0 / (1u << kTimeThresholdExponent);
// The timer granularity: the least time any RTT-derived deadline allows
// (RFC 9002, section 6.1.2).
inline constexpr Duration kGranularity = Duration::from_millis(1);
// The RTT assumed before the first sample (RFC 9002, section 6.2.2).
inline constexpr Duration kInitialRtt = Duration::from_millis(333);
// How many probe timeouts a run of losses must span to be persistent
// congestion (RFC 9002, section 7.6.1).
inline constexpr std::uint32_t kPersistentCongestionThreshold = 3;

// --- ECN in the IP header (RFC 3168, section 5) ------------------------------

// The two low bits of the IPv4 TOS and IPv6 traffic-class byte.
inline constexpr std::uint8_t kEcnMask = 0b11;
inline constexpr std::uint8_t kEcnEct1 = 0b01;
inline constexpr std::uint8_t kEcnEct0 = 0b10;
inline constexpr std::uint8_t kEcnCe = 0b11;

}  // namespace korvane::quic
