// The pairing code: an invitation frame written as unpadded URL-safe Base64,
// the text a user types, pastes or scans to pair a device with a Home. The
// reader is strict (no padding, no other alphabet, unused bits zero) and
// takes the text unchanged; trimming is the caller's business.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"

namespace korvane::mesh_vpn::pairing {

inline constexpr std::size_t kMaxPairingCodeBytes = 3'072;

// An invitation whose `remaining_millis` is 0, or "This pairing code is too
// long", "This is not a Korvane pairing code" or the frame decoder's error.
std::expected<PairingInvitation, errors::ServiceError> parse_pairing_code(std::string_view text);

// The code of an invitation (written with `remaining_millis` 0).
std::expected<std::string, errors::ServiceError> write_pairing_code(const PairingInvitation& invitation);

}  // namespace korvane::mesh_vpn::pairing
