// Packet-number spaces as the congestion controller and the loss evidence
// see them: the engine's spaces, with the optional form diagnostics print.
#pragma once

#include <optional>
#include <string_view>

#include "quic/packet/number_space.hpp"

namespace korvane::quic::congestion {

using PacketSpace = quic::PacketNumberSpace;

constexpr std::string_view to_string(PacketSpace s) noexcept {
    return space_name(s);
}

// "None" or "Some(<space>)".
constexpr std::string_view optional_space_text(std::optional<PacketSpace> s) noexcept {
    if (!s) return "None";
    switch (*s) {
        case PacketSpace::Initial: return "Some(Initial)";
        case PacketSpace::Handshake: return "Some(Handshake)";
        case PacketSpace::Data: return "Some(Data)";
    }
    return "None";
}

}  // namespace korvane::quic::congestion
