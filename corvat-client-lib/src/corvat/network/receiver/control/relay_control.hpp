// The relay control dispatcher: every verified signed packet a relay
// connection delivers is offered here first. It recognises the commands of
// the client's own control plane (bandwidth updates from the connected
// relay, peer and relay-error notices, circuit verification responses and
// peer-session control), checks who may send each, hands the accepted ones
// to their handlers and reports refusals as network events. What it does
// not consume stays with the receiver, which routes it on.
//
// Runs on the receiver's task; the relay identity cell is read only to copy
// it, the identity table only to read a registration, and no lock is held
// across a handler.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <span>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/relay_routes.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

// Relay commands of the control plane besides the notices.
inline constexpr std::uint16_t kBandwidthUpdateCommand = 20;
inline constexpr std::uint16_t kCircuitVerificationResponseCommand = 36;
inline constexpr std::uint16_t kPeerSessionControlCommand = 37;

// What the session receive path reads of the identity behind `delivery`.
client::SessionReceivingContext identity_receiving_context(const RelayIdentityDelivery& delivery);

// True when the packet was consumed (handled, or refused with an event);
// false when it is no control packet of this dispatcher. `frame` is the
// packet's bytes as verified.
bool dispatch_relay_control(const relay::wire::VerifiedSignedEnvelope& packet, std::span<const std::uint8_t> frame,
                            const std::shared_ptr<NetworkManager>& manager,
                            const connection::RelayConnection& relay_connection);

}  // namespace korvane::corvat::network::receiver
