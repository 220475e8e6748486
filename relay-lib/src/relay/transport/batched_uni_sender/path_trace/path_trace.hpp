// The packet-path trace of the relay transport's send paths: the stage a
// payload has reached on its way through the batched and direct senders
// (queued, opening a stream, a member of a stream, written, finished,
// failed), reported as trace events of `pirvola::packet_path`. Envelope
// events follow one envelope in sixteen, chosen by its block's circuit
// digest, so every stage (and the receiving side) follows the same ones;
// stream events follow a stream whose sender found a sampled envelope on
// it. With the target's trace level off, a report costs one level check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::relay::transport {

enum class PathTraceStage : std::uint8_t {
    QueueInsertionStarted,
    AdmissionStarted,
    OpenStarted,
    StreamMember,
    WriteStarted,
    WriteAccepted,
    FinAccepted,
    WriteFailed,
};

// "transport_queue_insertion_started" ... "transport_write_failed".
std::string_view path_trace_stage_name(PathTraceStage stage);

inline constexpr std::string_view kStreamBufferTransitionMessage = "QUIC stream buffer transition";
inline constexpr std::string_view kEnvelopeTransportMessage = "encrypted envelope transport";

// Where on a stream a payload travels: the stream and the payload's place
// among the stream's messages, from 0.
struct StreamMemberPosition {
    std::uint64_t stream_id = 0;
    std::uint64_t member_index = 0;
};

// One "QUIC stream buffer transition" event for a stream that carries a
// traced payload (`traced`), while a trace record is left; nothing
// otherwise.
void batch_member_path_trace(bool traced, std::uint64_t stable_connection_id, std::uint64_t stream_id,
                             std::uint64_t encoded_bytes, PathTraceStage stage);

// Whether `payload` is a wire envelope whose block is sampled; for one that
// is, one "encrypted envelope transport" event (with the stream and the
// member index when given) while a trace record is left. Always false while
// the trace is off: nothing is parsed then.
bool batch_envelope_path_trace(std::uint64_t stable_connection_id, std::span<const std::uint8_t> payload,
                               PathTraceStage stage, std::optional<StreamMemberPosition> position);

}  // namespace korvane::relay::transport
