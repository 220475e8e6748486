#include "relay/transport/batched_uni_sender/path_trace/path_trace.hpp"

#include <array>

#include "platform/logging/logger.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::transport {

namespace {

namespace logging = platform::logging;
using logging::field;

constexpr std::array<std::string_view, 8> stage_names = {
    "transport_queue_insertion_started",
    "transport_admission_started",
    "transport_open_started",
    "transport_stream_member",
    "transport_write_started",
    "transport_write_accepted",
    "transport_fin_accepted",
    "transport_write_failed",
};

// The circuit digest of the block an envelope carries; none for bytes that
// are not an envelope with a readable block.
std::optional<metrics::PacketDigest> envelope_block_digest(std::span<const std::uint8_t> payload) {
    const auto envelope = wire::decode_envelope(payload);
    if (!envelope || envelope->data.empty()) return std::nullopt;
    const auto digest = wire::envelope_block_circuit_digest(envelope->data);
    if (!digest) return std::nullopt;
    return *digest;
}

}  // namespace

std::string_view path_trace_stage_name(PathTraceStage stage) {
    return stage_names.at(static_cast<std::size_t>(stage));
}

void batch_member_path_trace(bool traced, std::uint64_t stable_connection_id, std::uint64_t stream_id,
                             std::uint64_t encoded_bytes, PathTraceStage stage) {
    if (!traced) return;
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    logging::log(metrics::packet_path_target, logging::Level::trace, kStreamBufferTransitionMessage,
                 field("trace_sequence", record->trace_sequence), field("trace_us", record->trace_us),
                 field("stage", path_trace_stage_name(stage)), field("stable_connection_id", stable_connection_id),
                 field("stream_id", stream_id), field("encoded_bytes", encoded_bytes));
}

bool batch_envelope_path_trace(std::uint64_t stable_connection_id, std::span<const std::uint8_t> payload,
                               PathTraceStage stage, std::optional<StreamMemberPosition> position) {
    if (!metrics::packet_trace_enabled()) return false;
    const auto digest = envelope_block_digest(payload);
    if (!digest || !metrics::packet_trace_sampled(*digest)) return false;
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return true;
    const std::string block_digest = metrics::packet_digest_hex(*digest);
    if (position) {
        logging::log(metrics::packet_path_target, logging::Level::trace, kEnvelopeTransportMessage,
                     field("trace_sequence", record->trace_sequence), field("trace_us", record->trace_us),
                     field("stage", path_trace_stage_name(stage)), field("block_digest", block_digest),
                     field("stable_connection_id", stable_connection_id), field("stream_id", position->stream_id),
                     field("member_index", position->member_index), field("encoded_bytes", payload.size()));
    } else {
        logging::log(metrics::packet_path_target, logging::Level::trace, kEnvelopeTransportMessage,
                     field("trace_sequence", record->trace_sequence), field("trace_us", record->trace_us),
                     field("stage", path_trace_stage_name(stage)), field("block_digest", block_digest),
                     field("stable_connection_id", stable_connection_id), field("encoded_bytes", payload.size()));
    }
    return true;
}

}  // namespace korvane::relay::transport
