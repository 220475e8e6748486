// The relay protocol's shared numbers and names, for every module that
// writes, reads or checks relay messages: the size limits several of them
// enforce, the relay command codes and the application protocols a relay
// connection negotiates. Every node must agree on them; a changed value here
// changes what this node sends and accepts. Limits that one module alone
// enforces stay beside its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::relay::protocol {

// The largest serialized routed block: 1 MiB.
inline constexpr std::size_t kMaxBlockBytes = 1'048'576;

// The most bytes one relay stream carries, and so the largest relay message a
// node sends or reads (a signed or session envelope, a raw routed packet, a
// stream batch and each of its members): the largest block plus 512 bytes of
// envelope around it.
inline constexpr std::size_t kMaxStreamBytes = kMaxBlockBytes + 512;

// Relay command codes, as the `cmd` field of a wire envelope carries them.
inline constexpr std::uint16_t kHandshakeCommand = 1;            // its difficulty depends on the sender's role
inline constexpr std::uint16_t kChannelHandshakeCommand = 2;     // a relay connection's channel handshake
inline constexpr std::uint16_t kBandwidthUpdateCommand = 20;     // a relay's later bandwidth assignment
inline constexpr std::uint16_t kPeerSessionControlCommand = 37;  // one step of a peer-session set-up

// Application protocols (TLS ALPN) of a relay connection.
inline constexpr std::string_view kSessionBatchAlpn = "pirvola-session-batch-v1";  // batched session streams
inline constexpr std::string_view kSessionAlpn = "pirvola-session-v2";
inline constexpr std::string_view kSessionAlpn169 = "pirvola-session-v2-0.1.169";
inline constexpr std::string_view kSessionAlpn168 = "pirvola-session-v2-0.1.168";

}  // namespace korvane::relay::protocol
