// The three packet-number spaces of a QUIC connection, with the names traces
// print: the packet codec, the packet spaces, loss recovery and congestion
// control all key their state by them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::quic {

enum class PacketNumberSpace : std::uint8_t { Initial = 0, Handshake = 1, Data = 2 };

constexpr std::string_view space_name(PacketNumberSpace space) {
    switch (space) {
        case PacketNumberSpace::Initial: return "Initial";
        case PacketNumberSpace::Handshake: return "Handshake";
        case PacketNumberSpace::Data: return "Data";
    }
    return "Data";
}

inline std::ostream& operator<<(std::ostream& os, PacketNumberSpace space) {
    return os << space_name(space);
}

}  // namespace korvane::quic
