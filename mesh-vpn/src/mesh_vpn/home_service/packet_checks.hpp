// The check every IP packet of a Home session passes, in either direction,
// before it is queued for sending or handed to the Home forwarder: the
// client's own address is its tunnel address, the other end lies inside the
// admitted routes and outside the reserved space, the transport header is
// complete, and the virtual endpoints take only DNS and host access. Also
// the test that a tunnel packet is a multicast DNS query to its group.
//
// Pure functions over the packet's bytes and a read-only context: they read
// only inside the bytes given, check every length before they use it and
// allocate nothing except an error's text. Safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_service {

using platform::records::IpAddress;

// The admitted routes of a lease, as sorted merged ranges of both families.
using AdmittedRoutes = home_helper::protocol::AddressRangeSet;

// What a Home client's lease allows, as the packet check reads it. Home
// admission's authorization holds one and hands out a reference to it.
struct HomePacketContext {
    asio::ip::address_v4 tunnel_ipv4;
    asio::ip::address_v6 tunnel_ipv6;
    // The lease's virtual endpoints (its DNS addresses and the host).
    std::vector<IpAddress> virtual_endpoints;
    AdmittedRoutes admitted_routes;
    // DNS to resolvers other than the virtual endpoints is allowed.
    bool other_resolvers_permitted = false;
};

// True when the address lies inside one of the admitted ranges of its
// family. One binary search; no allocation.
bool address_in_admitted_routes(const AdmittedRoutes& routes, const IpAddress& address);

enum class HomePacketDirection : std::uint8_t {
    FromClient,  // the source is the client
    ToClient,    // the destination is the client
};

// A packet as the callers hand it over: the addresses they read from its
// header, and its raw bytes (borrowed).
struct HomePacket {
    IpAddress source;
    IpAddress destination;
    std::span<const std::uint8_t> bytes;
};

using PacketCheck = std::expected<void, errors::ServiceError>;

// Success, or the packet error ("IP packet rejected: " + reason) of the
// first rule the packet breaks.
PacketCheck classify_home_packet(const HomePacket& packet, const HomePacketContext& context,
                                 HomePacketDirection direction);

// The same check, as the sender's Home step calls it.
PacketCheck check_home_packet(const HomePacket& packet, const HomePacketContext& context,
                              HomePacketDirection direction);

// A packet that passed, bundled for the step after the peer admission step.
struct AdmittedHomePacket {
    admission::HomeAuthorizationHandle authorization;
    HomePacket packet;
    HomePacketDirection direction;
};

// The peer admission step's form: the packet with the client's
// authorization handle and the direction when it passes, else the error.
std::expected<AdmittedHomePacket, errors::ServiceError> admit_home_packet(
    admission::HomeAuthorizationHandle authorization, const HomePacketContext& context, const HomePacket& packet,
    HomePacketDirection direction);

// True for a UDP packet to port 5353 of the multicast DNS group of its
// family (224.0.0.251, ff02::fb) that is no IPv4 fragment.
bool is_mdns_group_packet(std::span<const std::uint8_t> bytes, const IpAddress& destination);

// The packet error carrying a copy of the text.
errors::ServiceError ip_packet_rejected(std::string_view text);

}  // namespace korvane::mesh_vpn::home_service
