// A Home packet the Home authorization flow validated, and the checks the
// service loop makes before it delivers one: that it still belongs to the
// very authorization it expects (the same shared record, not one with equal
// contents, so a packet validated under an older authorization of the same
// client fails) and travels in the expected direction. The authorization
// record and the meaning of the direction codes belong to the Home
// authorization flow; these checks only compare.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"

namespace korvane::mesh_vpn::service::packets {

template <class Authorization>
struct ValidatedHomePacket {
    ParsedTunnelPacket packet;
    std::shared_ptr<const Authorization> authorization;
    std::uint8_t direction = 0;
};

// `ServiceError::Security` "Validated Home packet authorization differs".
errors::ServiceError validated_authorization_differs();
// `ServiceError::Security` "Validated Home packet authorization or direction
// differs".
errors::ServiceError validated_direction_differs();

// Fails unless the packet was validated under `expected` itself. A packet
// without an authorization matches none.
template <class Authorization>
std::expected<void, errors::ServiceError> validated_packet_authorization_matches(
    const ValidatedHomePacket<Authorization>& packet,
    const std::type_identity_t<std::shared_ptr<const Authorization>>& expected) {
    if (packet.authorization == nullptr || packet.authorization.get() != expected.get())
        return std::unexpected(validated_authorization_differs());
    return {};
}

// The authorization first, then the direction.
template <class Authorization>
std::expected<void, errors::ServiceError> validated_packet_matches(
    const ValidatedHomePacket<Authorization>& packet,
    const std::type_identity_t<std::shared_ptr<const Authorization>>& expected, std::uint8_t direction) {
    if (auto same = validated_packet_authorization_matches(packet, expected); !same) return same;
    if (packet.direction != direction) return std::unexpected(validated_direction_differs());
    return {};
}

}  // namespace korvane::mesh_vpn::service::packets
