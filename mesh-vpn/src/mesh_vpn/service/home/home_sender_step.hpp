// The Home rule for every packet the device ingress reads: to which relay
// identity it goes, or why it may not leave (`home_sender_admission_step`).
//
// - A flow under a Home authorization on a Home host goes to the admitted
//   client that holds the authorization's tunnel address, once the packet
//   fits the lease in the direction host towards client.
// - A flow under a Home authorization on a Home client goes to the Home host,
//   while the authorization is still the client's current one and the
//   packet fits the lease in the direction client towards host.
// - A flow without one goes only to a classic client of a host that admits
//   them, found by the packet's destination, which must be that client's
//   lease address of its family; a packet from a global source address also
//   needs the client's permission to use the host's forwarding.
//
// The step keeps no state and never waits: it takes the admission table's
// shared lock only for its lookups, allocates nothing on success and
// returns the identity as bytes owned by what already holds them (the
// admission entry, or the context's host identity).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"

namespace korvane::mesh_vpn::service::home {

using errors::ServiceError;

// What the service knows of its Home role when it sends.
struct SenderHomeContext {
    // The Home host's public identity bytes (a client's context).
    std::shared_ptr<const std::vector<std::uint8_t>> gateway_identity;
    // The host's admission context; `classic()` says whether it admits
    // classic clients.
    mesh_vpn::admission::AdmissionContextPtr admission;
    // The client's current Home authorization, compared by identity.
    mesh_vpn::admission::HomeAuthorizationHandle current_authorization;
    // This device answers Home admissions.
    bool host = false;
};

// The Home authorization a packet's flow runs under, with its lease as the
// packet check reads it.
struct FlowHomeAuthorization {
    mesh_vpn::admission::HomeAuthorizationHandle authorization;
    std::shared_ptr<const home_service::HomePacketContext> lease;
};

// The destination identity: `identity` points into what `owner` keeps
// alive.
struct HomeDestination {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> identity;
};

// The context's admission context, or `State` "gateway admission is
// unavailable".
std::expected<std::reference_wrapper<mesh_vpn::admission::AdmissionContext>, ServiceError> gateway_admission_handle(
    const SenderHomeContext& context);

// False for IPv4 in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 and
// 224/4 and for 255.255.255.255; for IPv6 ::1, fc00::/7, fe80::/10 and
// ff00::/8. True for every other address.
bool is_global_source(const asio::ip::address& address);

// The destination of one packet, or the reason it is dropped. `flow` is
// the authorization the packet's flow runs under, or null.
std::expected<HomeDestination, ServiceError> home_sender_admission_step(const SenderHomeContext& context,
                                                                        const home_service::HomePacket& packet,
                                                                        const FlowHomeAuthorization* flow);

}  // namespace korvane::mesh_vpn::service::home
