#include "relay/transport/direct_sender/direct_envelope_send.hpp"

#include <utility>

#include "relay/metrics/measure_send_phase.hpp"
#include "relay/transport/batch_sender_error.hpp"
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"
#include "relay/transport/batched_uni_sender/path_trace/path_trace.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/send_errors.hpp"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using circuit::Deadline;
using metrics::SendPathKind;
using metrics::SendPhase;
using quic::driver::QuicConnectionHandle;
using quic::driver::SendStreamHandle;

constexpr SendPathKind kDirectRow = SendPathKind::ReservedLiveSession;
// The application code of a stream given up before its write.
constexpr std::uint32_t kAbandonedStreamCode = 0;

AnyError not_emitted(AnyError source) {
    return AnyError(PreEmissionFailure{std::move(source)});
}

// The expiry once the emission deadline has passed, else the time-out.
AnyError open_timed_out(const std::optional<Deadline>& emission_deadline, Deadline now) {
    if (auto expired = circuit::check_emission_deadline(emission_deadline, now); !expired)
        return AnyError(expired.error());
    return AnyError(BatchSenderError::DirectSendTimedOut);
}

// A new stream before the earlier of `open_deadline` and the emission
// deadline.
rt::Task<std::expected<SendStreamHandle, AnyError>> open_before(rt::Clock& clock, Deadline open_deadline,
                                                                std::optional<Deadline> emission_deadline,
                                                                const QuicConnectionHandle& connection) {
    auto open = open_stream_before(clock, circuit::earlier_deadline(open_deadline, emission_deadline), connection);
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(open_timed_out(emission_deadline, clock.now()));
    if (!*opened) co_return std::unexpected(AnyError(std::move(opened->error())));
    co_return std::move(**opened);
}

void reset_abandoned(SendStreamHandle& stream) {
    (void)stream.reset_send_stream(quic::VarInt::from_u32(kAbandonedStreamCode));
}

std::span<const std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) {
    return bytes;
}
std::span<const std::uint8_t> bytes_of(const quic::SharedBytes& bytes) {
    return bytes.span();
}

// `Bytes`: lent bytes, which the stream copies, or shared ones it keeps.
template <class Bytes>
rt::Task<std::expected<void, AnyError>> send_envelope(DirectRelayConnection relay, Bytes envelope,
                                                      EmissionReservation reservation,
                                                      std::optional<Deadline> emission_deadline, PeerSessionGuard guard,
                                                      metrics::RelayMetrics& metrics) {
    // Released when the send ends, whatever the outcome: what it did not
    // use goes back to the gate.
    EmissionReservation held = std::move(reservation);
    if (!relay.connection) {
        co_return std::unexpected(
            not_emitted(QuicClientError{.kind = QuicClientError::Kind::not_connected, .host = {}}));
    }
    const QuicConnectionHandle& connection = *relay.connection;
    const std::shared_ptr<rt::Clock> clock_owner = relay.clock ? relay.clock : connection_clock(connection);
    rt::Clock& clock = *clock_owner;
    const std::uint64_t connection_id = connection.stable_connection_id();

    if (auto size = circuit::check_batch_payload_size(envelope.size()); !size) {
        co_return std::unexpected(not_emitted(size.error()));
    }
    if (auto expired = circuit::check_emission_deadline(emission_deadline, clock.now()); !expired) {
        co_return std::unexpected(not_emitted(expired.error()));
    }
    if (auto resized = resize_emission_reservation(held, envelope.size()); !resized) {
        co_return std::unexpected(not_emitted(std::move(resized.error())));
    }
    batch_envelope_path_trace(connection_id, bytes_of(envelope), PathTraceStage::OpenStarted, std::nullopt);

    const Deadline open_deadline = clock.now() + kDirectSendStepTimeout;
    auto open = metrics::measure_send_phase(metrics, kDirectRow, SendPhase::QuicOpen,
                                            open_before(clock, open_deadline, emission_deadline, connection));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(not_emitted(std::move(opened.error())));
    SendStreamHandle& stream = *opened;

    if (auto started = start_emission_reservation(held); !started) {
        reset_abandoned(stream);
        co_return std::unexpected(not_emitted(std::move(started.error())));
    }
    // The session may have been replaced while the stream opened; nothing
    // has been written yet.
    if (!guard.sessions || !circuit::peer_session_still_valid(*guard.sessions, guard.peer, guard.session)) {
        reset_abandoned(stream);
        co_return std::unexpected(not_emitted(SessionChanged{}));
    }
    const bool sampled = batch_envelope_path_trace(connection_id, bytes_of(envelope), PathTraceStage::StreamMember,
                                                   StreamMemberPosition{stream.id().value(), 0});

    const std::size_t size = envelope.size();
    const Deadline write_deadline = clock.now() + kDirectSendStepTimeout;
    auto write =
        metrics::measure_send_phase(metrics, kDirectRow, SendPhase::QuicWrite,
                                    write_stream_payload_with_deadline(
                                        clock, sampled, write_deadline, emission_deadline, stream, std::move(envelope),
                                        [] { return AnyError(BatchSenderError::DirectSendTimedOut); }));
    auto finished_at = co_await std::move(write);
    if (!finished_at) co_return std::unexpected(std::move(finished_at.error()));

    if (relay.observer) {
        relay.observer->offer_transport_recovery_sample(std::move(stream), size, *finished_at, sampled);
    }
    metrics.add_sent_bytes(size);
    co_return std::expected<void, AnyError>{};
}

}  // namespace

DirectRelayConnection direct_relay_connection(const RelayQuicClient& client) {
    return DirectRelayConnection{client.connection, client.completion_observer, nullptr};
}

rt::Task<std::expected<void, AnyError>> send_direct_envelope(DirectRelayConnection relay,
                                                             std::span<const std::uint8_t> envelope,
                                                             EmissionReservation reservation,
                                                             std::optional<Deadline> emission_deadline,
                                                             PeerSessionGuard guard, metrics::RelayMetrics& metrics) {
    return send_envelope(std::move(relay), envelope, std::move(reservation), emission_deadline, std::move(guard),
                         metrics);
}

rt::Task<std::expected<void, AnyError>> send_direct_envelope(DirectRelayConnection relay, quic::SharedBytes envelope,
                                                             EmissionReservation reservation,
                                                             std::optional<Deadline> emission_deadline,
                                                             PeerSessionGuard guard, metrics::RelayMetrics& metrics) {
    return send_envelope(std::move(relay), std::move(envelope), std::move(reservation), emission_deadline,
                         std::move(guard), metrics);
}

}  // namespace korvane::relay::transport
