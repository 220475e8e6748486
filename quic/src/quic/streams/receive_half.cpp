/*
 * Validates what the peer sends on one stream and turns the buffered bytes into read results.
 * ingest and reset check the final size first and flow control second, and change state only after
 * both pass. end_, the highest offset received, is the base for counting new connection-level
 * bytes, while the assembler's bytes_read drives both the end-of-stream test and the credit
 * granted to the peer. A reset or a stop discards the buffered data, but later frames are still
 * checked.
 */
#include "quic/streams/receive_half.hpp"

#include <algorithm>

#include "quic/errors/transport_error.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/streams/stream_events.hpp"

namespace korvane::quic::streams {

std::uint64_t transport_code(ReceiveError error) noexcept {
    switch (error) {
        case ReceiveError::OffsetTooLarge:
        case ReceiveError::FlowControl: return TransportErrorCode::FLOW_CONTROL_ERROR.code();
        case ReceiveError::FinalSize:
        case ReceiveError::FinalSizeInconsistent:
        case ReceiveError::FinalSizeBelowHighWater: return TransportErrorCode::FINAL_SIZE_ERROR.code();
        case ReceiveError::TooManyGaps: return TransportErrorCode::INTERNAL_ERROR.code();
    }
    // Reached only by a value outside the enumerators, as the switch returns for each of them.
    return TransportErrorCode::INTERNAL_ERROR.code();
}

std::string_view reason_text(ReceiveError error) noexcept {
    switch (error) {
        case ReceiveError::OffsetTooLarge: return "maximum stream offset too large";
        case ReceiveError::FlowControl:
        case ReceiveError::FinalSize: return "";
        case ReceiveError::FinalSizeInconsistent: return "inconsistent value";
        case ReceiveError::FinalSizeBelowHighWater: return "lower than high water mark";
        case ReceiveError::TooManyGaps: return "too many gaps in stream buffer";
    }
    return "";
}

// While receiving, the size is unknown until a FIN has been accepted; a reset always carries one.
std::optional<std::uint64_t> ReceiveHalf::final_size() const {
    if (const auto* r = std::get_if<Receiving>(&state_)) return r->final_size;
    return std::get<ResetReceived>(state_).final_size;
}

ReceiveError ReceiveHalf::flow_control_fault(std::uint64_t new_end, std::uint64_t new_bytes, std::uint64_t data_recvd,
                                             std::uint64_t local_max_data) const {
    emit_stream_event(kStreamRecvTarget, EventLevel::Debug, "flow control error",
                      {{"received", data_recvd},
                       {"new_bytes", new_bytes},
                       {"max_data", local_max_data},
                       {"offset", new_end},
                       {"stream_max_data", sent_max_stream_data_}});
    return ReceiveError::FlowControl;
}

std::expected<IngestResult, ReceiveError> ReceiveHalf::ingest(std::uint64_t offset, SharedBytes&& data, bool fin,
                                                              std::uint64_t payload_length, std::uint64_t data_recvd,
                                                              std::uint64_t local_max_data) {
    std::uint64_t new_end;
    // Offsets are variable-length integers on the wire, so an end at or past kVarIntLimit is
    // refused, as is a sum that wraps.
    if (__builtin_add_overflow(offset, data.size(), &new_end) || new_end >= kVarIntLimit) {
        return std::unexpected(ReceiveError::OffsetTooLarge);
    }
    if (const std::optional<std::uint64_t> known = final_size()) {
        // Once the size is known, data may end at or below it, but a FIN must name exactly the
        // same end. With a size of 100, a frame ending at 80 passes without FIN and fails with it.
        if (new_end > *known || (fin && new_end != *known)) {
            emit_stream_event(kStreamRecvTarget, EventLevel::Debug, "final size error",
                              {{"end", new_end}, {"final_offset", *known}});
            return std::unexpected(ReceiveError::FinalSize);
        }
    } else if (fin && new_end < end_) {
        // A final size below bytes already received could never be reached:
        // the reader would wait for an end of stream that never comes.
        emit_stream_event(kStreamRecvTarget, EventLevel::Debug, "final size error",
                          {{"end", end_}, {"final_offset", new_end}});
        return std::unexpected(ReceiveError::FinalSize);
    }
    // Only bytes above end_ count as new: with end_ at 100, a frame [80, 130) adds 30, and a pure
    // duplicate adds 0.
    const auto new_bytes = check_flow_control(new_end, data_recvd, local_max_data);
    if (!new_bytes) return std::unexpected(new_bytes.error());

    if (fin && !stopped_) {
        if (auto* receiving = std::get_if<Receiving>(&state_)) receiving->final_size = new_end;
    }
    // Must follow the flow control check, which measures new bytes against the old end_.
    end_ = std::max(end_, new_end);
    // A stopped stream keeps no data, yet its new bytes are still reported so that the
    // connection's total can include them.
    if (stopped_) return IngestResult{*new_bytes, fin};
    if (!assembler_.insert(offset, std::move(data), payload_length)) {
        return std::unexpected(ReceiveError::TooManyGaps);
    }
    return IngestResult{*new_bytes, false};
}

std::expected<bool, ReceiveError> ReceiveHalf::reset(std::uint64_t error_code, std::uint64_t final_size_value,
                                                     std::uint64_t data_recvd, std::uint64_t local_max_data) {
    if (const auto* receiving = std::get_if<Receiving>(&state_)) {
        if (receiving->final_size) {
            if (*receiving->final_size != final_size_value) return std::unexpected(ReceiveError::FinalSizeInconsistent);
        } else if (final_size_value < end_) {
            return std::unexpected(ReceiveError::FinalSizeBelowHighWater);
        }
    } else if (std::get<ResetReceived>(state_).final_size != final_size_value) {
        return std::unexpected(ReceiveError::FinalSizeInconsistent);
    }
    // The reset's final size is charged as if all bytes up to it had arrived, so a reset can break
    // flow control without carrying data.
    const auto flow = check_flow_control(final_size_value, data_recvd, local_max_data);
    if (!flow) return std::unexpected(flow.error());
    // A repeated reset with the same final size changes nothing, and the first error code is kept.
    if (std::holds_alternative<ResetReceived>(state_)) return false;
    state_ = ResetReceived{final_size_value, error_code};
    assembler_.clear();
    return true;
}

bool ReceiveHalf::begin_read(bool ordered) {
    // An ordered read never changes the mode; it only reports whether the assembler is still
    // ordered.
    if (ordered) return !assembler_.unordered();
    assembler_.make_unordered();
    return true;
}

ReadOutcome ReceiveHalf::next_chunk(std::size_t max_length) {
    // The chunk is built inside the result and filled in place; if nothing is readable, it is
    // dropped and the reason for stopping is returned instead.
    ReadOutcome outcome{std::in_place_type<StreamChunk>};
    if (assembler_.read_into(max_length, std::get<StreamChunk>(outcome))) return outcome;
    return stop_outcome();
}

ReadOutcome ReceiveHalf::stop_outcome() const {
    if (const auto* reset = std::get_if<ResetReceived>(&state_)) return ReadReset{reset->error_code};
    const std::optional<std::uint64_t> size = final_size();
    // The end is reported only when the reader has consumed everything up to the final size. With
    // a size of 100 and 60 bytes read, the reader is still blocked.
    if (size && *size == end_ && *size == assembler_.bytes_read()) return EndOfStream{};
    return ReadBlocked{};
}

void ReceiveHalf::stop() {
    stopped_ = true;
    assembler_.clear();
}

void ReceiveHalf::reinitialise(std::uint64_t stream_receive_window) {
    // The assembler is moved out first because the assignment below replaces every member, and is
    // moved back so that the same buffer object's contents serve the next stream.
    ReassemblyBuffer assembler = std::move(assembler_);
    assembler.reset();
    *this = ReceiveHalf(stream_receive_window);
    assembler_ = std::move(assembler);
}

bool ReceiveHalf::wants_max_stream_data(std::uint64_t stream_receive_window) const {
    // Credit is pointless once the final size is known or the reader has stopped, since no further
    // data will be wanted.
    if (!is_receiving() || final_size_known() || stopped_) return false;
    const std::uint64_t grantable = bytes_read() + stream_receive_window;
    // The min keeps the unsigned subtraction from wrapping when the limit already announced is
    // higher. With a window of 800, 150 bytes read and 800 announced, 950 is grantable and the
    // gain of 150 reaches the threshold of 100.
    return grantable - std::min(grantable, sent_max_stream_data_) >= stream_receive_window / 8;
}

std::uint64_t ReceiveHalf::announce_max_stream_data(std::uint64_t stream_receive_window) {
    // The stored limit never falls, even for a smaller window, because the flow control check must
    // keep accepting data the peer was already allowed to send.
    sent_max_stream_data_ = std::max(sent_max_stream_data_, bytes_read() + stream_receive_window);
    return bytes_read() + stream_receive_window;
}

}  // namespace korvane::quic::streams
