// Sending one payload to a peer over the end-to-end peer session, each
// packet on a stream of its own (`send_session_packet_direct`): the mesh
// engine's VPN payloads and the file-transfer lanes use it. It authenticates
// the peer session (reusing one in force), waits for the route and checks
// its first hop, then prepares, admits and sends the packet directly on the
// first-hop connection. A send that failed before anything was written
// because the peer session changed, or because the packet's signed time ran
// out before admission, is prepared afresh with the session obtained again,
// three attempts in all. Runs in the caller's task; spawns nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/direct_sender/session_payload.hpp"
#include "relay/transport/direct_sender/session_send_network.hpp"
#include "relay/transport/send_errors.hpp"

namespace korvane::relay::transport {

// The largest payload a peer-session packet carries.
inline constexpr std::size_t kMaxSessionPayloadBytes = 524'288;
// Attempts of one send when its failures come before the write.
inline constexpr std::uint32_t kSessionSendAttempts = 3;

// Sends `payload` from the registered identity `local_identity` (its
// public-key bytes) to `target` (its identity text); the target and a lent
// payload are borrowed until the send ends (a payload handed over with its
// shared owner is copied by no seal). Fails, with the whole
// failure as text: "Encrypted payload exceeds the supported size" (more than
// 524,288 bytes), "live session identity is not registered", the peer
// session's, route's or first hop's error, "session circuit first hop is
// unavailable", "connected relay is not the session circuit first hop", the
// packet preparation's error, the admission's, or the direct send's
// (`send_direct_envelope`); after a third failure before the write,
// "peer session prewrite retry limit reached: " and the last one. The
// session and route wait times into (ReservedLiveSession, SessionRouteReady).
// Every failure but the write's own (and what may have followed part of
// it) says that nothing was written.
platform::runtime::Task<std::expected<void, SessionSendError>> send_session_packet_direct(
    SessionSendNetwork& network, std::span<const std::uint8_t> local_identity, std::string_view target,
    SessionPayload payload, metrics::RelayMetrics& metrics = metrics::relay_metrics());

}  // namespace korvane::relay::transport
