// The direct send of one session envelope: the envelope's bytes, as they
// are, on a unidirectional stream of their own on the first-hop relay
// connection, bypassing the batched sender. The packet's emission
// reservation is shrunk to those bytes before the stream opens, started once
// it is open and released when the send ends, whatever the outcome; the
// peer session the envelope was sealed for is checked once more after the
// open, so a packet whose session was replaced meanwhile is never written.
// The open and the write each get 5 seconds and never go past the packet's
// signed deadline. A finished stream goes to the connection's completion
// observer; any stream given up before its FIN is reset with code 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/driver/connection_handle.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/transport/completion_observer/completion_observer.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::relay::transport {

// The bound of the open, and of the write with its finish.
inline constexpr std::chrono::seconds kDirectSendStepTimeout{5};

// The first-hop relay connection a direct send writes on.
struct DirectRelayConnection {
    // None while the relay is not connected.
    std::optional<quic::driver::QuicConnectionHandle> connection;
    // Where the finished stream goes; none: it is only dropped.
    std::shared_ptr<const SendCompletionObserver> observer;
    // The clock of the send's waits; none: the connection's own.
    std::shared_ptr<platform::runtime::Clock> clock;
};

// The relay client's current connection and observer, waits on its clock.
DirectRelayConnection direct_relay_connection(const RelayQuicClient& client);

// The peer session an envelope was sealed for. The peer's text is the
// sender's, borrowed until the send ends.
struct PeerSessionGuard {
    std::shared_ptr<const circuit::PeerSessionManager> sessions;
    std::string_view peer;
    std::shared_ptr<session::AuthenticatedSession> session;
};

// Writes `envelope` (borrowed until the send ends) on a new stream of
// `relay` and finishes it. Every failure before the write starts is a
// `PreEmissionFailure` ("packet was not emitted: ..."): "Not connected",
// the payload size check's text, "signed packet expired before transport
// emission", the reservation's error, "batch sender direct send timed out"
// (the open took 5 s; the expiry text instead once the emission deadline
// has passed), the connection's error, or `SessionChanged` (the stream is
// then reset with code 0). A failure of the write itself is returned as
// `write_stream_payload_with_deadline` gives it. The open times into
// (ReservedLiveSession, QuicOpen), the write into (ReservedLiveSession,
// QuicWrite); a written stream's bytes count as sent.
platform::runtime::Task<std::expected<void, AnyError>> send_direct_envelope(
    DirectRelayConnection relay, std::span<const std::uint8_t> envelope, EmissionReservation reservation,
    std::optional<circuit::Deadline> emission_deadline, PeerSessionGuard guard,
    metrics::RelayMetrics& metrics = metrics::relay_metrics());
// The same for an envelope in shared bytes, which the stream keeps without a
// copy until the relay acknowledges them.
platform::runtime::Task<std::expected<void, AnyError>> send_direct_envelope(
    DirectRelayConnection relay, quic::SharedBytes envelope, EmissionReservation reservation,
    std::optional<circuit::Deadline> emission_deadline, PeerSessionGuard guard,
    metrics::RelayMetrics& metrics = metrics::relay_metrics());

}  // namespace korvane::relay::transport
