// Stream batch codec ("RLSB"): packs 2 to 32 relay messages into one buffer
// for a single QUIC unidirectional stream, and unpacks a received stream
// without copying its messages. Used by the relay transport's batched sender
// and the relay client's stream receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "relay/wire/batch_payload_buffer.hpp"
#include "wire/finished_buffer.hpp"
#include "wire/verified_buffer.hpp"

// Generated from stream_batch.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct StreamBatch;
struct StreamBatchMessage;
}  // namespace korvane::relay::schema

namespace korvane::relay::wire {

inline constexpr std::size_t kStreamBatchMinMessages = 2;
inline constexpr std::size_t kStreamBatchMaxMessages = 32;
inline constexpr std::uint16_t kStreamBatchVersion = 1;

class StreamBatchError {
public:
    enum class Kind : std::uint8_t {
        PayloadTooLarge,
        InvalidMessageCount,
        EmptyMessage,
        UnsupportedVersion,
        Malformed,
    };

    StreamBatchError(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert implicitly
    static StreamBatchError malformed(korvane::wire::VerifyError cause) {
        StreamBatchError e(Kind::Malformed);
        e.cause_ = std::move(cause);
        return e;
    }

    Kind kind() const { return kind_; }
    // The verifier's error of a Malformed batch.
    const std::optional<korvane::wire::VerifyError>& cause() const { return cause_; }

    std::string message() const;
    std::string diagnostic() const;

    friend bool operator==(const StreamBatchError&, const StreamBatchError&) = default;

private:
    Kind kind_;
    std::optional<korvane::wire::VerifyError> cause_;
};

// The diagnostic form, as the general error value shows it.
inline std::string debug_form(const StreamBatchError& error) {
    return error.diagnostic();
}

// A verified batch over the received bytes (or over an aligned copy of them
// when they were misaligned, which a whole received stream never is).
class StreamBatchView {
public:
    const schema::StreamBatch& root() const { return buffer_.root(); }
    std::size_t size() const;
    std::span<const std::uint8_t> message(std::size_t i) const;

private:
    friend std::expected<std::optional<StreamBatchView>, StreamBatchError> read_stream_batch(
        std::span<const std::uint8_t>);
    korvane::wire::VerifiedBuffer<schema::StreamBatch> buffer_;
};

using StreamBatchMessages = flatbuffers::Vector<flatbuffers::Offset<schema::StreamBatchMessage>>;

// Encodes the unread bytes of each member, in order, as one batch.
std::expected<korvane::wire::FinishedBuffer, StreamBatchError> encode_stream_batch(
    std::span<const BatchPayloadBuffer> members);
std::expected<korvane::wire::FinishedBuffer, StreamBatchError> encode_stream_batch(
    std::span<const std::span<const std::uint8_t>> payloads);

// Reads one whole received stream. nullopt: not a stream batch (shorter than
// 8 bytes or another file identifier); the caller treats the bytes as one
// message.
std::expected<std::optional<StreamBatchView>, StreamBatchError> read_stream_batch(std::span<const std::uint8_t> bytes);

// The messages of a verified batch, read in place.
const StreamBatchMessages& stream_batch_messages(const StreamBatchView& view);
bool stream_batch_has_empty_message(const StreamBatchMessages& messages);

}  // namespace korvane::relay::wire
