// The Home host's answer to a presence probe: a client that holds a current,
// recently active Home session asks whether it is on the host's home
// network, naming an IPv4 address and UDP port of its own there. Once the
// address lies inside a home network of the host's current policy (the
// generation the session was admitted under) and the session has not
// probed within the last 500 ms, the host sends the probe's 16 nonce bytes
// in one datagram straight to that address, outside the relay network, so
// only a client that really is on the home network receives them. A
// refused probe gets no answer at all.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "mesh_vpn/admission/authenticated_identity.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::home {

inline constexpr std::string_view kHomeLogTarget = "mesh_vpn::service::home";
// Answered probes of one session are at least this far apart.
inline constexpr platform::runtime::Duration kPresenceProbeSpacing = std::chrono::milliseconds(500);

inline constexpr std::string_view kPresenceNotAuthorizedText = "Home presence is not authorized";
inline constexpr std::string_view kPresenceLeaseNotCurrentText = "Home lease is no longer current";
inline constexpr std::string_view kPresenceRateExceededText = "Home presence probe rate exceeded";

// Answers `probe` from `client` (the identity its peer session proved).
// Success once the datagram was sent; a refusal is logged INFO "Home
// presence probe refused" and returned (`Security` as above, the
// authorization check's error, or State "Home admission state is
// unavailable"); a socket failure is `Io` without an event. The probe
// clock is read from the admission context's clock.
platform::runtime::Task<std::expected<void, errors::ServiceError>> answer_presence_probe(
    mesh_vpn::admission::AdmissionContextPtr context, mesh_vpn::admission::AuthenticatedIdentity client,
    vpn_messages::HomePresenceProbe probe);

}  // namespace korvane::mesh_vpn::service::home
