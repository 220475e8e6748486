// Field helpers shared by the management record readers: refusals as
// ManagementTransportError values and the exact-32-byte field rule.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <expected>
#include <span>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "wire/field_views.hpp"

namespace korvane::mesh_vpn::management {

inline std::unexpected<ManagementTransportError> refuse(ManagementTransportError::Kind kind) {
    return std::unexpected(ManagementTransportError{kind, {}});
}

// Exactly 32 bytes, else "management record is malformed".
inline std::expected<Bytes32, ManagementTransportError> exact32(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return refuse(ManagementTransportError::Kind::Malformed);
    Bytes32 out;
    std::ranges::copy(bytes, out.begin());
    return out;
}

inline std::expected<Bytes32, ManagementTransportError> exact32(const flatbuffers::Vector<std::uint8_t>* v) {
    return exact32(korvane::wire::bytes_or_empty(v));
}

}  // namespace korvane::mesh_vpn::management
