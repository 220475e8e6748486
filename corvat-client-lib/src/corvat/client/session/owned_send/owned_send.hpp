// The owned send: one packet the paced send prepared, written over a
// prepared live session on a unidirectional stream of its own on the live
// session's first-hop relay connection, and only while that live session
// is still the current one (`send_owned_payload`). There is no fallback: a
// live session no longer current, credit that cannot be fitted or a signed
// deadline that passes fails the send, and the packet goes no other way.
// Home session traffic of the mesh relay bridge leaves this way, inside
// `run_guarded_owned_send`, which lets the bridge's cancellation win.
//
// Every failure after the stream opened resets it with code 0, so a stream
// given up unfinished never reaches the relay as a complete packet.
//
// The manager's owned send of one payload to a peer chooses the road: over
// the identity's live session with the peer while it is usable and its
// circuit's first hop connected (prepared by the paced send, then written
// as above), else by circuit-only delivery, which sets the session up.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "corvat/client/session/paced_send.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "corvat/network/relay_routes.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/relay_metrics.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::client {

// The longest one owned write may take, never past the signed deadline.
inline constexpr std::chrono::seconds kOwnedSendLimit{5};
// The write goes out in pieces of this size, the live session checked
// before each.
inline constexpr std::size_t kOwnedWriteChunkBytes = 16 * 1024;

// Writes `packet` over `live` (prepared by the send path of `manager`),
// through `client`, the sender's view of the first-hop relay. Fails with
// the live session's check ("prepared live session is no longer current",
// "prepared live session first hop changed"), the admission's error,
// "signed live session packet expired before transport emission"
// (`OwnedSendExpired`), the resize's or start's error, "Not connected",
// "peer session changed before emission" (`SessionChanged`), the stream's
// write error, "closed stream", or "live session send timed out"
// (`OwnedSendTimedOut`, the 5-second limit came first). On success the live
// session's circuit is marked used and the bytes count as sent. The signed
// time is judged against `wall_clock`.
platform::runtime::Task<std::expected<void, relay::AnyError>> send_owned_payload(
    const network::NetworkManager& manager, network::connection::RelayIdentityView client,
    network::PreparedLiveSession live, PreparedSessionPacket packet,
    relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics(),
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// Which road an owned payload took.
enum class OwnedSendRoad : std::uint8_t {
    // Prepared over the live session and written by the owned send.
    LiveSession,
    // No usable live session at the start: circuit-only delivery.
    CircuitOnly,
};

// One payload from the registered identity `local_identity` to `peer`
// (identity text). While the identity holds a usable session with the peer
// on a routable circuit whose first hop is connected and current, the
// payload is prepared by the paced send over that prepared live session
// and written by the owned send above; once prepared it goes no other way,
// so a session replaced or expired during the send fails it with the owned
// send's error. Otherwise it goes by circuit-only delivery
// (`send_session_payload`, the direct sender's texts). Dropping it abandons
// the send; the packet, its credit and its preparation permit go back
// whatever the outcome.
platform::runtime::Task<std::expected<OwnedSendRoad, relay::AnyError>> send_owned_payload(
    std::shared_ptr<network::NetworkManager> manager, relay::crypto::PublicKeyBytes local_identity, std::string peer,
    std::vector<std::uint8_t> payload, relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics(),
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// The bridge's race around one owned send, in fixed order: `cancel` first
// ("VPN send cancelled"), then the send, whose error e becomes
// "circuit-only delivery failed closed: " and e's text.
platform::runtime::Task<std::expected<void, relay::AnyError>> run_guarded_owned_send(
    platform::runtime::CancellationToken cancel, platform::runtime::Task<std::expected<void, relay::AnyError>> send);

// The bridge's own refusals.
struct VpnSendCancelled {};
struct CircuitOnlyDeliveryFailed {
    relay::AnyError source;
};
std::string_view to_string(VpnSendCancelled);
std::string_view debug_form(VpnSendCancelled);
std::string to_string(const CircuitOnlyDeliveryFailed& error);
std::string debug_form(const CircuitOnlyDeliveryFailed& error);
inline const relay::AnyError* error_source(const CircuitOnlyDeliveryFailed& error) {
    return &error.source;
}

}  // namespace korvane::corvat::client
