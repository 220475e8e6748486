// Frame writers used by packet assembly. Each appends one frame to the
// packet buffer; none fails for values the engine produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "quic/coding/byte_writer.hpp"
#include "quic/frame/close_frame.hpp"
#include "quic/frame/frame.hpp"
#include "quic/ranges/array_range_set.hpp"

namespace korvane::quic {

// ACK (or ACK_ECN when `ecn` is given) for a non-empty set of packet
// numbers; `delay` is already scaled by the ACK-delay exponent.
void encode_ack_frame(OutputBuffer& out, const ArrayRangeSet& ranges, std::uint64_t delay,
                      const std::optional<EcnCounts>& ecn);

// The STREAM frame type and fields for bytes [offset_start, offset_end);
// the caller appends the data. An offset of 0 is never written.
void encode_stream_frame_header(OutputBuffer& out, StreamId id, std::uint64_t offset_start, std::uint64_t offset_end,
                                bool fin, bool write_length);

void encode_crypto_frame(OutputBuffer& out, std::uint64_t offset, std::span<const std::uint8_t> data);
void encode_new_connection_id_frame(OutputBuffer& out, const NewConnectionId& frame);
void encode_datagram_frame(OutputBuffer& out, std::span<const std::uint8_t> data, bool write_length);

// Any frame in its layout. Close frames are written without a budget cut
// (use `encode_close_frame` for that).
void encode_frame(OutputBuffer& out, const Frame& frame);

// Whether the datagram at the head of `queue`, written with a length field,
// fits in `space` bytes. False for an empty queue.
bool datagram_frame_fits(const std::deque<SharedBytes>& queue, std::size_t space);

}  // namespace korvane::quic
