// What the device side of pairing shows the user once both sides hold the
// transcript: the 8-digit code to compare with the one the Home host shows,
// who is pairing with whom, and the time left to decide.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::mesh_vpn::pairing {

struct PairingComparison {
    std::string host_identity;
    std::string client_identity;
    std::string client_name;
    // 8 decimal digits, zero-padded.
    std::string code;
    // Until the pairing deadline when the comparison was posted; never
    // negative.
    std::chrono::milliseconds remaining{0};
    std::array<std::uint8_t, 16> pair_id{};
    std::array<std::uint8_t, 32> digest{};
    friend bool operator==(const PairingComparison&, const PairingComparison&) = default;
};

}  // namespace korvane::mesh_vpn::pairing
