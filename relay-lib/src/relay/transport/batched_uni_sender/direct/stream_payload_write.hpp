// The two steps of every send that writes a stream of its own: the stream
// opened before a deadline, then one payload written whole on it and the
// stream finished, within a local step deadline and the payload's optional
// emission deadline. Either step taken at once by the connection needs no
// race against a timer; only a step that must wait is raced. The
// batched sender (its batches and its direct branch), the direct sender of
// session packets and the client's managed sends use it, each with its own
// time-out error.
//
// Until its FIN is accepted the stream is reset with application code 0 on
// every failure, so the relay never takes a cut payload for a whole one; a
// finished stream is never reset. Abandoning the write (cancelling the
// task) leaves the stream to its handle, which resets it when dropped
// unfinished.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/errors/any_error.hpp"

namespace korvane::relay::transport {

// The clock of the connection's runtime, and now on it: the completion
// observer measures a finished stream from that clock.
std::shared_ptr<platform::runtime::Clock> connection_clock(const quic::driver::QuicConnectionHandle& connection);
quic::Instant connection_clock_now(const quic::driver::QuicConnectionHandle& connection);

using StreamOpenOutcome =
    platform::runtime::TimeoutResult<std::expected<quic::driver::SendStreamHandle, quic::QuicConnectionError>>;

// A new unidirectional stream, unless `at` on `clock` comes first. One the
// peer's limit allows opens at once; only an open that must wait races a
// timer, the open winning a tie.
platform::runtime::Task<StreamOpenOutcome> open_stream_before(platform::runtime::Clock& clock, circuit::Deadline at,
                                                              const quic::driver::QuicConnectionHandle& connection);

// Writes `payload` (borrowed until this ends) on `stream` and finishes it;
// the instant (on the connection's clock) its FIN was accepted. The write
// races a timer at the earlier deadline on `clock`, the write winning a tie.
// Fails, resetting the stream, with "signed packet expired before transport
// emission" once the emission deadline has passed (checked before and after
// the write, and when the timer fires), with what `timed_out` makes once the
// step deadline has passed (made only then: an error is a heap box), with the
// stream's `StreamWriteError` or with `ClosedStream` from the finish.
// `traced`: the stream carries a sampled payload, whose stages are reported.
platform::runtime::Task<std::expected<quic::Instant, AnyError>> write_stream_payload_with_deadline(
    platform::runtime::Clock& clock, bool traced, circuit::Deadline step_deadline,
    std::optional<circuit::Deadline> emission_deadline, quic::driver::SendStreamHandle& stream,
    std::span<const std::uint8_t> payload, AnyError (*timed_out)());
// The same for shared bytes, which the stream keeps without a copy until the
// peer acknowledges them.
platform::runtime::Task<std::expected<quic::Instant, AnyError>> write_stream_payload_with_deadline(
    platform::runtime::Clock& clock, bool traced, circuit::Deadline step_deadline,
    std::optional<circuit::Deadline> emission_deadline, quic::driver::SendStreamHandle& stream,
    quic::SharedBytes payload, AnyError (*timed_out)());

}  // namespace korvane::relay::transport
