#include "quic/datagrams/datagram_queues.hpp"

#include <string>

#include "quic/coding/varint.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {
namespace {

// What each queued datagram costs the receive buffer beyond its payload.
constexpr std::uint64_t kPerDatagramCharge = 32;

TransportError violation(std::string reason) {
    return TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, std::move(reason)};
}

}  // namespace

std::expected<bool, TransportError> DatagramQueues::receive_datagram(SharedBytes payload,
                                                                     std::optional<std::uint64_t> receive_limit) {
    if (!receive_limit) {
        return std::unexpected(violation("unexpected DATAGRAM frame"));
    }
    const std::uint64_t length = payload.size();
    const std::uint64_t limit = *receive_limit;
    if (length > limit || limit - length < kPerDatagramCharge) {
        return std::unexpected(violation("oversized datagram"));
    }
    const bool was_empty = incoming_.empty();
    // Every term is bounded by the limit, so the sum cannot wrap.
    while (incoming_bytes_ + kPerDatagramCharge * incoming_.size() + length + kPerDatagramCharge > limit) {
        emit_trace(TraceLevel::Debug, kDatagramsTarget, "dropping stale datagram");
        incoming_bytes_ -= incoming_.front().size();
        incoming_.pop_front();
    }
    incoming_bytes_ += length;
    incoming_.push_back(std::move(payload));
    return was_empty;
}

bool DatagramQueues::write_next_datagram(OutputBuffer& out, std::size_t max_size) {
    if (outgoing_.empty()) {
        return false;
    }
    const SharedBytes& next = outgoing_.front();
    const std::size_t needed = 1 + varint_size(next.size()) + next.size();
    if (out.size() > max_size || max_size - out.size() < needed) {
        return false;
    }
    if (TraceSink* sink = trace_sink_for(TraceLevel::Trace, kDatagramsTarget)) {
        sink->emit(TraceLevel::Trace, kDatagramsTarget, "DATAGRAM", {{"len", std::to_string(next.size())}});
    }
    encode_datagram_frame(out, next.span(), true);
    outgoing_bytes_ -= next.size();
    outgoing_.pop_front();
    return true;
}

void DatagramQueues::drop_oversized_datagrams(std::size_t max_payload) {
    std::erase_if(outgoing_, [&](const SharedBytes& d) {
        if (d.size() < max_payload) {
            return false;
        }
        if (TraceSink* sink = trace_sink_for(TraceLevel::Trace, kDatagramsTarget)) {
            const std::string message = "dropping " + std::to_string(d.size()) + " byte datagram violating " +
                                        std::to_string(max_payload) + " byte limit";
            sink->emit(TraceLevel::Trace, kDatagramsTarget, message, {});
        }
        outgoing_bytes_ -= d.size();
        return true;
    });
}

void DatagramQueues::queue_outgoing(SharedBytes payload) {
    outgoing_bytes_ += payload.size();
    outgoing_.push_back(std::move(payload));
}

}  // namespace korvane::quic
