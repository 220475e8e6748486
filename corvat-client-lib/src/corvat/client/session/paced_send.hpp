// The paced send of one payload over an established peer session
// (`send_session_packet`): the payload becomes a signed, proof-of-work
// stamped session packet over a verified circuit, and the identity's
// emission gate grants the credit for its wire size first, so a client never
// writes faster than its credit. `admit_managed_payload` is the last step
// before a write: it fits the packet's reservation to its final size before
// the packet's signed deadline. The deadline comes from the timestamp the
// seal signed into the packet, handed on with it; only a packet known by
// its bytes alone is decoded again to read it. Every step is timed into the
// send-phase grid of the relay metrics.
//
// The callers: the relay transport's direct sender (through the network
// layer's session send), the owned send and the managed sends. The order is
// fixed: `send_session_packet`, then `admit_managed_payload` with the same
// permit, then the reservation is taken out of the permit and written.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/connection/relay_identity_view.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/transport/direct_sender/session_payload.hpp"
#include "relay/transport/emission_gate/managed_payload_reservation.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::corvat::client {

// The row of the send-phase grid a send is timed in.
using SendPhaseScope = relay::metrics::SendPathKind;
using relay::metrics::SendPhase;
// The emission state that travels with one prepared packet: its gate, its
// reservation, the bytes it covers, the deadline it was taken under and
// whether any grant waited for credit.
using ManagedPayloadPermit = relay::transport::ManagedPayloadReservation;

// The largest payload one session packet carries.
inline constexpr std::size_t kMaxSessionPayloadBytes = 524'288;
// Added to a payload's length for its proof-of-work price.
inline constexpr std::uint64_t kSessionPacketOverheadBytes = 60;

struct PreparedSessionPacket {
    // The encoded session packet, ready to be written.
    korvane::wire::FinishedBuffer packet;
    ManagedPayloadPermit permit;
    // None when the gate does not limit preparation.
    std::optional<platform::runtime::SemaphorePermit> preparation_permit;
    // The route of the circuit the packet was sealed for: its id's bytes,
    // shared with the circuit's session set rather than copied.
    platform::text::SharedText route;
    SendPhaseScope scope;
    // The timestamp the seal signed into `packet`'s block, in nanoseconds
    // since the UNIX epoch.
    std::int64_t signed_timestamp = 0;
};

// Prepares one packet of `payload` (at most 524,288 bytes) from the view's
// identity to `recipient` (the session peer's 43-character identity text)
// over the circuit `circuit_id`, whose first hop the view must be on. Fails
// with "Encrypted payload exceeds the supported size" (before anything is
// timed), "managed sender preparation capacity exhausted", the circuit
// verification's text, "Session recipient does not match target identity",
// the send slot's or size bound's text, the emission gate's error,
// "Session route construction failed: " and the size error, or the
// proof-of-work producer's error ("proof-of-work producer budget closed",
// "proof-of-work producer worker failed: ...", "proof-of-work packet
// packaging failed: ..."). The preparation is timed as (scope,
// PrepareAndPace), the sealing as (scope, PackageElapsed); the solve time
// reaches the circuit manager's rate estimator even while the metrics are
// off. The view, the circuit id, the recipient and the payload's bytes are
// borrowed until the preparation ends: callers await it at once.
platform::runtime::Task<std::expected<PreparedSessionPacket, relay::AnyError>> send_session_packet(
    const network::connection::RelayIdentityView& client, std::string_view circuit_id, std::string_view recipient,
    relay::transport::SessionPayload payload, std::shared_ptr<relay::session::AuthenticatedSession> session,
    SendPhaseScope scope, relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics());

// A reservation of `bytes` from `gate` under `deadline`, timed as
// (ManagedReservedTransport, UploadPacing); its `waited()` tells whether the
// grant came only after waiting.
platform::runtime::Task<std::expected<relay::transport::EmissionReservation, relay::AnyError>> await_upload_pacing(
    relay::transport::EmissionGate gate, std::uint64_t bytes, relay::transport::EmissionDeadline deadline,
    relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics());

// "managed packet timestamp expired before emission".
relay::AnyError managed_packet_expired();

// Fits `permit`'s reservation to `bytes` (`reserve_managed_payload_emission`)
// so that it completes before `deadline` on `clock`: not at all once the
// deadline has come, dropped when the deadline comes first, and its result
// dropped when it completes at or after the deadline; each of these fails
// with `managed_packet_expired()`. A fitting that needs no wait is taken at
// once; only one that must wait races the deadline.
platform::runtime::Task<std::expected<void, relay::AnyError>> fit_before_signed_deadline(
    platform::runtime::Clock& clock, platform::runtime::Instant deadline, ManagedPayloadPermit& permit,
    std::uint64_t bytes);

// Reads the wall clock in nanoseconds since the UNIX epoch.
using WallClockReader = relay::circuit::WallNanos (*)();

// The monotonic deadline on `clock` of a packet signed at
// `signed_timestamp`, judged against `wall_clock`; "signed peer session
// packet expired before emission" (`SignedSessionPacketExpired`) outside the
// timestamp's window.
std::expected<platform::runtime::Instant, relay::AnyError> signed_packet_deadline(
    const platform::runtime::Clock& clock, std::int64_t signed_timestamp,
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// The same of an encoded session packet, decoded (tables checked, data
// hashed) to read its block's timestamp: fails first with the decoder's
// error, or with "session packet has no readable signed timestamp" when the bytes
// carry no session authentication.
std::expected<platform::runtime::Instant, relay::AnyError> signed_packet_deadline(
    const platform::runtime::Clock& clock, std::span<const std::uint8_t> packet,
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// Fits the permit's reservation to the packet's length before the packet's
// signed deadline, which it returns. Fails with "managed payload permit
// belongs to a different relay identity view" when the permit was taken
// from another view's gate, the timestamp reader's error, or
// "signed peer session packet expired before emission"
// (`SignedSessionPacketExpired`) when the timestamp is unusable or the
// deadline passed before or during the fitting; an earlier error of the
// fitting is returned as it is. Timed as (scope, PrewriteReady). The
// signed time is judged against `wall_clock`.
//
// This form knows the packet by its bytes alone and decodes them to read
// the timestamp, with the decoder's errors (see `signed_packet_deadline`).
platform::runtime::Task<std::expected<platform::runtime::Instant, relay::AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, std::span<const std::uint8_t> packet,
    ManagedPayloadPermit& permit, SendPhaseScope scope,
    relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics(),
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// The same for a packet this process prepared: its bytes, permit and scope,
// and the timestamp its seal handed on, so that the packet is not decoded
// again (a 64 KiB payload's data hashed once more) just before its write.
platform::runtime::Task<std::expected<platform::runtime::Instant, relay::AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, PreparedSessionPacket& prepared,
    relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics(),
    WallClockReader wall_clock = relay::circuit::wall_clock_now);

// The same for `packet` whose signed deadline on the view's clock was
// already taken from the timestamp its seal handed on (the relay
// transport's prepared packet carries the deadline, not the timestamp).
platform::runtime::Task<std::expected<platform::runtime::Instant, relay::AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, std::span<const std::uint8_t> packet,
    platform::runtime::Instant signed_deadline, ManagedPayloadPermit& permit, SendPhaseScope scope,
    relay::metrics::RelayMetrics& metrics = relay::metrics::relay_metrics());

}  // namespace korvane::corvat::client
