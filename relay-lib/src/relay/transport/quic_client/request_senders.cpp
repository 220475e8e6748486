#include "relay/transport/quic_client/request_senders.hpp"

#include <utility>

#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/metrics/measure_send_phase.hpp"
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"
#include "relay/transport/quic_client/client_errors.hpp"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using metrics::SendPathKind;
using metrics::SendPhase;
using quic::driver::SendStreamHandle;

// The send-phase row of a one-message stream.
constexpr SendPathKind kSendRow = SendPathKind::UnmanagedDirectTransport;

// Writes the whole message and finishes the stream; the finish instant.
rt::Task<std::expected<quic::Instant, AnyError>> write_and_finish(SendStreamHandle& stream,
                                                                  std::span<const std::uint8_t> message) {
    auto written = co_await stream.write_all_stream(message);
    if (!written) co_return std::unexpected(AnyError(std::move(written.error())));
    if (auto finished = stream.finish_send_stream(); !finished) {
        co_return std::unexpected(AnyError(finished.error()));
    }
    co_return connection_clock_now(stream.connection());
}

}  // namespace

rt::Task<std::expected<SendStreamHandle, AnyError>> open_relay_uni_stream(const RelayQuicClient& client) {
    if (!client.connection) {
        co_return std::unexpected(AnyError(QuicClientError{QuicClientError::Kind::not_connected, {}}));
    }
    auto opened = co_await client.connection->open_uni_stream();
    if (!opened) co_return std::unexpected(AnyError(std::move(opened.error())));
    co_return std::move(*opened);
}

rt::Task<std::expected<void, AnyError>> send_message_uni(const RelayQuicClient& client,
                                                         std::span<const std::uint8_t> message) {
    co_return co_await send_message_uni(client, message, metrics::relay_metrics());
}

rt::Task<std::expected<void, AnyError>> send_message_uni(const RelayQuicClient& client,
                                                         std::span<const std::uint8_t> message,
                                                         metrics::RelayMetrics& metrics) {
    // No send path writes an empty payload or one the relay would not take.
    if (auto size = circuit::check_batch_payload_size(message.size()); !size) {
        co_return std::unexpected(AnyError(size.error()));
    }
    auto open = metrics::measure_send_phase(metrics, kSendRow, SendPhase::QuicOpen, open_relay_uni_stream(client));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    SendStreamHandle& stream = *opened;

    auto write =
        metrics::measure_send_phase(metrics, kSendRow, SendPhase::QuicWrite, write_and_finish(stream, message));
    auto finished_at = co_await std::move(write);
    if (!finished_at) co_return std::unexpected(std::move(finished_at.error()));

    metrics.add_sent_bytes(message.size());
    if (client.connection && client.completion_observer) {
        client.completion_observer->offer_transport_recovery_sample(std::move(stream), message.size(), *finished_at,
                                                                    false);
    }
    co_return std::expected<void, AnyError>{};
}

AnyError send_message_timeout_error() {
    return AnyError(QuicClientError{QuicClientError::Kind::send_timed_out, {}});
}

}  // namespace korvane::relay::transport
