// What every received frame goes through whatever packet carried it: the
// type it is traced and reported under, and its per-kind receive counter.
// The connection's frame handlers of every packet kind share it.
#pragma once

#include <expected>

#include "quic/connection/connection_counters.hpp"
#include "quic/errors/transport_error.hpp"
#include "quic/frame/frame.hpp"
#include "quic/frame/frame_decoder.hpp"

namespace korvane::quic {

// The frame's type as traces and errors show it: ACK whether or not ECN
// counts are present, STREAM with its offset and FIN bits, the stream-count
// frames by direction, the close frames by kind.
FrameType received_frame_type(const Frame& frame);

// Adds one to the frame's counter. PADDING has none.
void count_received_frame(FrameCounters& counters, const Frame& frame);

// A frame that would not decode: FRAME_ENCODING_ERROR with the decoder's
// frame type and reason.
TransportError frame_decode_failure(const FrameDecodeError& error);

// Walks the frames of a packet payload in wire order: an empty payload or a
// frame that will not decode is an error; PADDING is skipped; every other
// frame is counted, then handed to `take`, which answers with an error or
// with whether to stop reading.
template <typename Take>
std::expected<void, TransportError> for_each_received_frame(SharedBytes payload, FrameCounters& counters, Take&& take) {
    if (payload.empty()) {
        return std::unexpected(
            TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "packet payload is empty"});
    }
    FrameDecoder frames(std::move(payload));
    while (auto item = frames.next()) {
        if (!*item) {
            return std::unexpected(frame_decode_failure(item->error()));
        }
        Frame& frame = **item;
        if (std::holds_alternative<Padding>(frame)) {
            continue;
        }
        count_received_frame(counters, frame);
        std::expected<bool, TransportError> stop = take(frame);
        if (!stop) {
            return std::unexpected(std::move(stop.error()));
        }
        if (*stop) {
            break;
        }
    }
    return {};
}

}  // namespace korvane::quic
