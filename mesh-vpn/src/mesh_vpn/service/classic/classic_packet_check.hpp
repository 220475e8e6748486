// The remote tunnel policy of a classic gateway: every packet of a batch
// from a classic client is checked against the client's lease before the
// service forwards it. The source must be the lease's tunnel address of its
// family, neither address may name the host's own loopback, a destination on
// the public internet needs a host that forwards to the internet, and the
// lease must still be the client's current one. Once per batch the lease's
// activity is raised, which keeps it alive.
//
// The check takes the lease table's read lock only and allocates nothing on
// success, so packets of many clients are checked side by side.
#pragma once

#include <expected>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"

namespace korvane::mesh_vpn::service::classic {

// Public unless in 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255, ::1, ff00::/8, fe80::/10
// or fc00::/7.
bool is_public_destination(const tcpip::ip_wire::IpAddress& address);

// `Security` errors, in order: "source {} is outside the client lease",
// "destination {} is the host's loopback", "client is not authorized for
// Korvane forwarding", "client lease has expired". `batch_refreshed` is the
// caller's flag for the whole batch: false at its start, set here once the
// lease's activity was raised.
std::expected<void, errors::ServiceError> check_classic_packet(mesh_vpn::admission::AdmissionContext& context,
                                                               mesh_vpn::admission::AdmissionEntry& lease,
                                                               const packets::ParsedTunnelPacket& packet,
                                                               bool& batch_refreshed);

}  // namespace korvane::mesh_vpn::service::classic
