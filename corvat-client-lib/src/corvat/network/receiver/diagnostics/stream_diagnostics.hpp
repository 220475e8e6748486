// What the relay stream receiver records around every stream a relay opens
// towards the client: the packet-path trace context of one accepted stream
// (`StreamTrace`, only while the packet-path trace is on), the stage events
// that report when the stream was accepted, began to be read and was read
// whole, and two small stream operations other send paths share: finishing
// a live session's send stream, and opening a unidirectional stream under a
// time limit.
//
// Stage events are emitted only by the receive operations that take a
// stream's content, after a successful read; a failed read leaves none.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime/task.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/metrics/packet_path.hpp"

namespace korvane::corvat::network::receiver {

inline constexpr std::string_view kStreamAcceptedStage = "endpoint_stream_accepted";
inline constexpr std::string_view kStreamReadStartedStage = "endpoint_stream_read_started";
inline constexpr std::string_view kStreamReadCompletedStage = "endpoint_stream_read_completed";

// The trace context of one accepted stream.
struct StreamTrace {
    std::uint64_t stable_connection_id = 0;
    std::uint64_t stream_id = 0;
    std::optional<std::uint64_t> accepted_trace_us;
    std::optional<std::uint64_t> read_started_trace_us;
    std::optional<std::uint64_t> read_completed_trace_us;
};

// A new context for a stream accepted now; none while the trace is off.
std::optional<StreamTrace> begin_stream_trace(const quic::driver::QuicConnectionHandle& connection,
                                              std::uint64_t stream_id);

// One trace event per stage whose time is present, in stage order, each
// with a fresh trace record; a stage finds no record once the trace is off
// or its budget is spent, and is skipped.
void trace_endpoint_stream_phases(const StreamTrace& trace, const relay::metrics::PacketDigest& block_digest,
                                  std::size_t member_index);

// The send stream of a live session, while it has one.
struct LiveSendSlot {
    std::optional<quic::driver::SendStreamHandle> stream;
};

struct LiveSendStreamError {
    enum class Kind : std::uint8_t { Unavailable, Finish };
    Kind kind = Kind::Unavailable;
    std::string message() const;
    friend bool operator==(const LiveSendStreamError&, const LiveSendStreamError&) = default;
};

// Finishes the slot's stream and leaves the slot empty; a failed finish
// keeps the stream. "live session send stream is unavailable" without one.
std::expected<void, LiveSendStreamError> finish_live_send_stream(LiveSendSlot& slot);

// Why no stream was opened: the connection's error, or the limit passed.
struct OpenStreamTimedOut {
    friend bool operator==(const OpenStreamTimedOut&, const OpenStreamTimedOut&) = default;
};
using OpenStreamFailure = std::variant<quic::QuicConnectionError, OpenStreamTimedOut>;

// Opens a unidirectional stream, waiting at most `limit` on `clock`.
platform::runtime::Task<std::expected<quic::driver::SendStreamHandle, OpenStreamFailure>> open_stream_within(
    quic::driver::QuicConnectionHandle connection, platform::runtime::Clock& clock, platform::runtime::Duration limit);

}  // namespace korvane::corvat::network::receiver
