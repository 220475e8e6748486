// The two plain ways the relay transport talks to a connected relay: a new
// unidirectional stream on the client's connection (the first step of every
// send that writes its own stream), and one message on a stream of its own,
// opened, written whole and finished, with both steps timed into the
// send-phase grid and the finished stream offered to the connection's
// completion observer. For the first-hop send, the peer-session layer and
// the client library's owned sends.
//
// Neither sets a time limit: callers bound them (the first-hop send allows
// `kSendMessageTimeout` and then reports `send_message_timeout_error`).
// Abandoning a call drops its stream, which resets a stream not yet
// finished. The client is only read, so any number of calls may run on one
// client at once, each on its own stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/runtime/task.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::relay::transport {

// How long the first-hop send waits for `send_message_uni`.
inline constexpr std::chrono::seconds kSendMessageTimeout{5};

// "Not connected" without a connection; the connection's error when the
// stream cannot be opened.
platform::runtime::Task<std::expected<quic::driver::SendStreamHandle, AnyError>> open_relay_uni_stream(
    const RelayQuicClient& client);

// Sends `message` (1 to 1,049,088 bytes, checked before any stream opens) on
// a stream of its own: the open times into (UnmanagedDirectTransport,
// QuicOpen), the write and finish into (UnmanagedDirectTransport,
// QuicWrite). A failed write is the stream's `StreamWriteError`, a failed
// finish `ClosedStream`. On success the bytes count as sent and the stream
// goes to the client's completion observer, when it has one. `metrics`:
// where the timings and bytes go (the process-wide record by default).
platform::runtime::Task<std::expected<void, AnyError>> send_message_uni(const RelayQuicClient& client,
                                                                        std::span<const std::uint8_t> message);
platform::runtime::Task<std::expected<void, AnyError>> send_message_uni(const RelayQuicClient& client,
                                                                        std::span<const std::uint8_t> message,
                                                                        metrics::RelayMetrics& metrics);

// "send_message (uni) timed out after 5s".
AnyError send_message_timeout_error();

}  // namespace korvane::relay::transport
