#include "corvat/network/receiver/diagnostics/stream_diagnostics.hpp"

#include <array>
#include <utility>

#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver {
namespace {

namespace rt = platform::runtime;
namespace metrics = relay::metrics;
namespace logging = platform::logging;

struct Stage {
    std::string_view text;
    std::optional<std::uint64_t> StreamTrace::*at;
};

constexpr std::array<Stage, 3> kStages = {
    Stage{kStreamAcceptedStage, &StreamTrace::accepted_trace_us},
    Stage{kStreamReadStartedStage, &StreamTrace::read_started_trace_us},
    Stage{kStreamReadCompletedStage, &StreamTrace::read_completed_trace_us},
};

}  // namespace

std::optional<StreamTrace> begin_stream_trace(const quic::driver::QuicConnectionHandle& connection,
                                              std::uint64_t stream_id) {
    const auto now = metrics::packet_trace_now_us();
    if (!now) return std::nullopt;
    return StreamTrace{
        .stable_connection_id = connection.stable_connection_id(),
        .stream_id = stream_id,
        .accepted_trace_us = now,
        .read_started_trace_us = std::nullopt,
        .read_completed_trace_us = std::nullopt,
    };
}

void trace_endpoint_stream_phases(const StreamTrace& trace, const metrics::PacketDigest& block_digest,
                                  std::size_t member_index) {
    for (const Stage& stage : kStages) {
        const std::optional<std::uint64_t>& at = trace.*stage.at;
        if (!at) continue;
        const auto record = metrics::begin_packet_trace_record();
        if (!record) continue;
        KLOG_TRACE(metrics::packet_path_target, "", logging::field("trace_sequence", record->trace_sequence),
                   logging::field("trace_us", record->trace_us), logging::field("emitted_trace_us", *at),
                   logging::field("stage", stage.text),
                   logging::field("block_digest", metrics::packet_digest_hex(block_digest)),
                   logging::field("stable_connection_id", trace.stable_connection_id),
                   logging::field("stream_id", trace.stream_id),
                   logging::field("member_index", static_cast<std::uint64_t>(member_index)));
    }
}

std::string LiveSendStreamError::message() const {
    switch (kind) {
        case Kind::Unavailable: return "live session send stream is unavailable";
        case Kind::Finish: return quic::ClosedStream{}.to_string();
    }
    return "live session send stream is unavailable";
}

std::expected<void, LiveSendStreamError> finish_live_send_stream(LiveSendSlot& slot) {
    if (!slot.stream) return std::unexpected(LiveSendStreamError{LiveSendStreamError::Kind::Unavailable});
    if (auto finished = slot.stream->finish_send_stream(); !finished)
        return std::unexpected(LiveSendStreamError{LiveSendStreamError::Kind::Finish});
    // A finished handle lets go of its write registration when it goes.
    slot.stream.reset();
    return {};
}

rt::Task<std::expected<quic::driver::SendStreamHandle, OpenStreamFailure>> open_stream_within(
    quic::driver::QuicConnectionHandle connection, rt::Clock& clock, rt::Duration limit) {
    auto opening = rt::timeout(clock, limit, connection.open_uni_stream());
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(OpenStreamFailure(OpenStreamTimedOut{}));
    if (!*opened) co_return std::unexpected(OpenStreamFailure(std::move(opened->error())));
    co_return std::move(**opened);
}

}  // namespace korvane::corvat::network::receiver
