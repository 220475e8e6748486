// The ECN codepoints of the IP header (RFC 3168) a datagram is sent with or
// arrived with: what the driver's socket reads and writes, the connection
// counts per space and the transmit batch asks for.
#pragma once

#include <cstdint>

namespace korvane::quic {

enum class EcnCodepoint : std::uint8_t { Ect0, Ect1, Ce };

}  // namespace korvane::quic
