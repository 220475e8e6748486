// The names and numbers the test relay and the libngtcp2 client agree on
// with our client, written here from the protocol's own definition (never
// taken from the code under test, so that both cannot share one misreading),
// and the testbed's own stream conventions. For every test and benchmark
// that drives a relay connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::testbed::protocol {

// The server name every relay connection's TLS handshake carries.
inline constexpr std::string_view kRelayServerName = "relay";

// The relay session application protocols (TLS ALPN), in the order a client
// offers them, and the one a relay picks unless a test says otherwise.
inline constexpr std::string_view kSessionBatchAlpn = "pirvola-session-batch-v1";
inline constexpr std::string_view kSessionAlpn = "pirvola-session-v2";
inline constexpr std::string_view kSessionAlpn169 = "pirvola-session-v2-0.1.169";
inline constexpr std::string_view kSessionAlpn168 = "pirvola-session-v2-0.1.168";
inline constexpr std::string_view kHq29Alpn = "hq-29";  // offered last; carries no relay session
inline constexpr std::array<std::string_view, 5> kSessionAlpnList{kSessionBatchAlpn, kSessionAlpn, kSessionAlpn169,
                                                                  kSessionAlpn168, kHq29Alpn};

// The channel binding: a TLS keying-material export of the connection with
// this label (ASCII, no terminator), a 3-byte context ending in the session
// protocol's version byte, and 32 bytes of output.
inline constexpr std::string_view kChannelExporterLabel = "EXPORTER-Pirvola-Channel-Handshake-v1";
inline constexpr std::array<std::uint8_t, 3> kChannelContext169{0x00, 0x01, 0xA9};
inline constexpr std::array<std::uint8_t, 3> kChannelContext168{0x00, 0x01, 0xA8};
inline constexpr std::size_t kChannelExporterBytes = 32;

// A stream batch carries the FlatBuffers file identifier "RLSB" at bytes 4
// to 7; any other unidirectional stream is a single message.
inline constexpr std::array<std::uint8_t, 4> kStreamBatchIdentifier{'R', 'L', 'S', 'B'};
inline constexpr std::size_t kStreamBatchIdentifierOffset = 4;

// The most bytes one relay stream may carry.
inline constexpr std::size_t kMaxStreamBytes = 1'049'088;

// The testbed's source behaviour: a bidirectional stream whose first bytes
// are this many bytes of a big-endian count asks the relay for that many
// bytes of the pattern (protocol/pattern.hpp), then the end of the stream.
inline constexpr std::size_t kSourceRequestBytes = 8;

}  // namespace korvane::testbed::protocol
