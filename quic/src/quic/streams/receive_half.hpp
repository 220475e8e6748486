// The receive half of one stream: checks incoming STREAM and RESET_STREAM
// frames against the final size and flow control, reassembles their bytes
// for the reader and tracks the stream limit last announced to the peer.
// Its failures are protocol faults of the peer that end the connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "quic/coding/shared_bytes.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/ranges/reassembly_buffer.hpp"

namespace korvane::quic::streams {

// Receive-side protocol faults; each maps to one transport error code and
// reason.
enum class ReceiveError : std::uint8_t {
    OffsetTooLarge,           // FLOW_CONTROL_ERROR "maximum stream offset too large"
    FlowControl,              // FLOW_CONTROL_ERROR, empty reason
    FinalSize,                // FINAL_SIZE_ERROR, empty reason
    FinalSizeInconsistent,    // FINAL_SIZE_ERROR "inconsistent value"
    FinalSizeBelowHighWater,  // FINAL_SIZE_ERROR "lower than high water mark"
    TooManyGaps,              // INTERNAL_ERROR "too many gaps in stream buffer"
};

// The transport error code (RFC 9000 numbering) of a receive fault.
std::uint64_t transport_code(ReceiveError error) noexcept;
// The reason text sent with it; empty where the fault carries none.
std::string_view reason_text(ReceiveError error) noexcept;

struct Receiving {
    std::optional<std::uint64_t> final_size;
};
struct ResetReceived {
    std::uint64_t final_size = 0;
    std::uint64_t error_code = 0;
};

struct IngestResult {
    std::uint64_t new_bytes = 0;  // new connection-level bytes
    bool closed = false;          // a stopped stream just learned its final size
};

// What the reader finds next.
struct EndOfStream {};
struct ReadBlocked {};
struct ReadReset {
    std::uint64_t error_code = 0;
};
using ReadOutcome = std::variant<StreamChunk, EndOfStream, ReadBlocked, ReadReset>;

class ReceiveHalf {
public:
    explicit ReceiveHalf(std::uint64_t stream_receive_window) : sent_max_stream_data_(stream_receive_window) {}

    // One STREAM frame; `payload_length` is the size of the packet payload
    // its bytes stay in. `data_recvd` and `local_max_data` are the
    // connection's received total and granted limit.
    std::expected<IngestResult, ReceiveError> ingest(std::uint64_t offset, SharedBytes&& data, bool fin,
                                                     std::uint64_t payload_length, std::uint64_t data_recvd,
                                                     std::uint64_t local_max_data);

    // The common case of a STREAM frame without FIN: `length` (more than
    // none) bytes at `offset` that go straight behind the last chunk, on a
    // stream still receiving with no final size, not stopped, read in
    // order, within flow control. Answers the connection-level bytes they
    // add; none, for ingest to judge, for anything else.
    std::optional<std::uint64_t> appendable(std::uint64_t offset, std::size_t length, std::uint64_t data_recvd,
                                            std::uint64_t local_max_data) const {
        if (stopped_ || !assembler_.appends_at(offset)) return std::nullopt;
        const auto* receiving = std::get_if<Receiving>(&state_);
        if (receiving == nullptr || receiving->final_size) return std::nullopt;
        std::uint64_t new_end;
        if (__builtin_add_overflow(offset, length, &new_end) || new_end >= kVarIntLimit) return std::nullopt;
        const std::uint64_t new_bytes = new_end > end_ ? new_end - end_ : 0;
        std::uint64_t total;
        if (__builtin_add_overflow(data_recvd, new_bytes, &total) || local_max_data < total ||
            sent_max_stream_data_ < new_end) {
            return std::nullopt;
        }
        return new_bytes;
    }
    // Takes bytes `appendable` accepted, as ingest would; false when too
    // many gaps remain.
    [[nodiscard]] bool append(std::uint64_t offset, SharedBytes bytes, std::uint64_t payload_length) {
        end_ = std::max(end_, offset + bytes.size());
        return assembler_.append(offset, std::move(bytes), payload_length);
    }

    // One RESET_STREAM frame; true when the state changed.
    std::expected<bool, ReceiveError> reset(std::uint64_t error_code, std::uint64_t final_size,
                                            std::uint64_t data_recvd, std::uint64_t local_max_data);

    // Chooses the reading mode for a read; the first unordered read switches
    // for good, after which an ordered read is refused (false).
    [[nodiscard]] bool begin_read(bool ordered);

    // The next chunk of at most `max_length` bytes, or what stops the reader.
    ReadOutcome next_chunk(std::size_t max_length);
    // What stops the reader once no bytes are readable: a reset, the end
    // of the stream, or bytes not yet here.
    ReadOutcome stop_outcome() const;

    // The reader stops: buffered data is dropped.
    void stop();

    // Reuse from the free list.
    void reinitialise(std::uint64_t stream_receive_window);

    // Whether new stream credit is worth announcing (an eighth of the window
    // was read since the last announcement).
    bool wants_max_stream_data(std::uint64_t stream_receive_window) const;
    // Raises the announced limit to what the reader made room for.
    std::uint64_t announce_max_stream_data(std::uint64_t stream_receive_window);

    bool is_receiving() const { return std::holds_alternative<Receiving>(state_); }
    std::optional<std::uint64_t> final_size() const;
    bool final_size_known() const { return final_size().has_value(); }
    bool stopped() const { return stopped_; }
    std::uint64_t end() const { return end_; }
    std::uint64_t bytes_read() const { return assembler_.bytes_read(); }
    std::uint64_t sent_max_stream_data() const { return sent_max_stream_data_; }
    const std::variant<Receiving, ResetReceived>& state() const { return state_; }
    ReassemblyBuffer& assembler() { return assembler_; }
    const ReassemblyBuffer& assembler() const { return assembler_; }

private:
    // The connection-level bytes that data up to `new_end` adds, or a flow
    // control fault.
    std::expected<std::uint64_t, ReceiveError> check_flow_control(std::uint64_t new_end, std::uint64_t data_recvd,
                                                                  std::uint64_t local_max_data) const {
        const std::uint64_t new_bytes = new_end > end_ ? new_end - end_ : 0;
        std::uint64_t total;
        const bool overflow = __builtin_add_overflow(data_recvd, new_bytes, &total);
        if (overflow || local_max_data < total || sent_max_stream_data_ < new_end) {
            return std::unexpected(flow_control_fault(new_end, new_bytes, data_recvd, local_max_data));
        }
        return new_bytes;
    }
    ReceiveError flow_control_fault(std::uint64_t new_end, std::uint64_t new_bytes, std::uint64_t data_recvd,
                                    std::uint64_t local_max_data) const;

    std::variant<Receiving, ResetReceived> state_{Receiving{}};
    ReassemblyBuffer assembler_;
    std::uint64_t sent_max_stream_data_;
    std::uint64_t end_ = 0;
    bool stopped_ = false;
};

}  // namespace korvane::quic::streams
