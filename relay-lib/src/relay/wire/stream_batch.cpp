/*
 * Packs several stream messages into one FlatBuffers batch and reads such a batch back. The
 * encoder and the reader apply the same rules: a bounded message count, no empty message, and a
 * total size within `kMaxStreamBytes`. The reader also answers whether the bytes are a batch at
 * all, so that a caller can tell other payloads from a broken batch. The views it returns lend out
 * message bytes without copying them.
 */
#include "relay/wire/stream_batch.hpp"

#include <array>
#include <cstring>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/stream_batch_bfbs_generated.h"
#include "relay/schema/generated/stream_batch_generated.h"

namespace korvane::relay::wire {

namespace {

const korvane::wire::BufferFormat& stream_batch_format() {
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::StreamBatchBinarySchema>("korvane.relay.schema.StreamBatch");
    return format;
}

// Bare names for `diagnostic`; the readable sentences are in `message`.
std::string_view kind_name(StreamBatchError::Kind kind) {
    using K = StreamBatchError::Kind;
    switch (kind) {
        case K::PayloadTooLarge: return "PayloadTooLarge";
        case K::InvalidMessageCount: return "InvalidMessageCount";
        case K::EmptyMessage: return "EmptyMessage";
        case K::UnsupportedVersion: return "UnsupportedVersion";
        case K::Malformed: return "Malformed";
    }
    return "Unknown";
}

}  // namespace

std::string StreamBatchError::message() const {
    switch (kind_) {
        case Kind::PayloadTooLarge: return "stream batch exceeds maximum receive size";
        case Kind::InvalidMessageCount: return "stream batch has an invalid message count";
        case Kind::EmptyMessage: return "stream batch contains an empty message";
        case Kind::UnsupportedVersion: return "stream batch has an unsupported version";
        // The cause is optional, so without one the text simply ends after the colon.
        case Kind::Malformed: return "stream batch is malformed: " + (cause_ ? cause_->message() : std::string());
    }
    return {};
}

std::string StreamBatchError::diagnostic() const {
    if (kind_ == Kind::Malformed && cause_) return platform::diag::tuple(kind_name(kind_), cause_->diagnostic());
    return std::string(kind_name(kind_));
}

std::expected<korvane::wire::FinishedBuffer, StreamBatchError> encode_stream_batch(
    std::span<const BatchPayloadBuffer> members) {
    // The count is checked here as well as in the overload below, because the fixed array has room
    // for `kStreamBatchMaxMessages` spans and a longer list would write past its end.
    if (members.size() < kStreamBatchMinMessages || members.size() > kStreamBatchMaxMessages)
        return std::unexpected(StreamBatchError::Kind::InvalidMessageCount);
    std::array<std::span<const std::uint8_t>, kStreamBatchMaxMessages> payloads;
    for (std::size_t i = 0; i < members.size(); ++i)
        payloads[i] = members[i].unread();
    return encode_stream_batch(std::span(payloads.data(), members.size()));
}

std::expected<korvane::wire::FinishedBuffer, StreamBatchError> encode_stream_batch(
    std::span<const std::span<const std::uint8_t>> payloads) {
    const std::size_t count = payloads.size();
    if (count < kStreamBatchMinMessages || count > kStreamBatchMaxMessages)
        return std::unexpected(StreamBatchError::Kind::InvalidMessageCount);
    // The first offending member decides the error; the running total cannot
    // overflow while it stays at or below the bound.
    std::size_t total = 0;
    for (const auto& payload : payloads) {
        if (payload.empty()) return std::unexpected(StreamBatchError::Kind::EmptyMessage);
        // Compares with the room left instead of adding first. If the bound were 100 and 70 bytes
        // were already counted, a payload of 40 would be refused because it exceeds the remaining
        // 30, and the total would stay at 70.
        if (payload.size() > protocol::kMaxStreamBytes - total)
            return std::unexpected(StreamBatchError::Kind::PayloadTooLarge);
        total += payload.size();
    }

    // A starting size that leaves room for tables and padding around the payloads: three messages
    // of 1000 bytes together ask for 1000 + 192 + 128 = 1320. The builder can still grow beyond
    // it.
    flatbuffers::FlatBufferBuilder builder(total + 64 * count + 128);
    std::array<flatbuffers::Offset<schema::StreamBatchMessage>, kStreamBatchMaxMessages> tables;
    for (std::size_t i = 0; i < count; ++i) {
        // The bytes are written before the table that refers to them, since FlatBuffers objects
        // cannot be nested while being built.
        const auto bytes = builder.CreateVector(payloads[i].data(), payloads[i].size());
        tables[i] = schema::CreateStreamBatchMessage(builder, bytes);
    }
    const auto messages = builder.CreateVector(tables.data(), count);
    const auto root = schema::CreateStreamBatch(builder, kStreamBatchVersion, messages);
    schema::FinishStreamBatchBuffer(builder, root);
    // The loop above counted payload bytes alone. Tables and offsets add to them, so payloads just
    // under the bound can still make a batch that `read_stream_batch` would refuse for its size.
    if (builder.GetSize() > protocol::kMaxStreamBytes) return std::unexpected(StreamBatchError::Kind::PayloadTooLarge);
    return korvane::wire::FinishedBuffer::take(builder);
}

// Has three outcomes: an error, an empty optional for bytes that do not carry the batch
// identifier, and a view of a checked batch.
std::expected<std::optional<StreamBatchView>, StreamBatchError> read_stream_batch(std::span<const std::uint8_t> bytes) {
    // Comes before the identifier check, so oversized input is an error even when it is not a
    // batch.
    if (bytes.size() > protocol::kMaxStreamBytes) return std::unexpected(StreamBatchError::Kind::PayloadTooLarge);
    // A FlatBuffer starts with a four-byte root offset, followed by the four-byte identifier;
    // fewer than 8 bytes cannot hold both. From here on the bytes claim to be a batch, and each
    // failure is an error.
    if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, schema::StreamBatchIdentifier(), 4) != 0)
        return std::optional<StreamBatchView>{};

    auto verified = korvane::wire::verify_root<schema::StreamBatch>(stream_batch_format(), bytes);
    if (!verified) return std::unexpected(StreamBatchError::malformed(std::move(verified.error())));
    StreamBatchView view;
    view.buffer_ = std::move(*verified);
    // The version is checked before the count and the contents, so a batch of another version is
    // reported as such, whatever else it holds.
    if (view.buffer_->version() != kStreamBatchVersion)
        return std::unexpected(StreamBatchError::Kind::UnsupportedVersion);
    const auto& messages = *view.buffer_->messages();
    if (messages.size() < kStreamBatchMinMessages || messages.size() > kStreamBatchMaxMessages)
        return std::unexpected(StreamBatchError::Kind::InvalidMessageCount);
    if (stream_batch_has_empty_message(messages)) return std::unexpected(StreamBatchError::Kind::EmptyMessage);
    return std::optional<StreamBatchView>(std::move(view));
}

std::size_t StreamBatchView::size() const {
    return buffer_->messages()->size();
}

// `i` must be below `size()`. The span is borrowed from the buffer behind the view and must not
// outlive it.
std::span<const std::uint8_t> StreamBatchView::message(std::size_t i) const {
    const auto* payload = buffer_->messages()->Get(static_cast<flatbuffers::uoffset_t>(i))->payload();
    return {payload->data(), payload->size()};
}

// Gives direct access to the message vector for callers that walk it themselves; the reference is
// tied to the view's buffer.
const StreamBatchMessages& stream_batch_messages(const StreamBatchView& view) {
    return *view.root().messages();
}

bool stream_batch_has_empty_message(const StreamBatchMessages& messages) {
    for (const auto* message : messages) {
        if (message->payload()->size() == 0) return true;
    }
    return false;
}

}  // namespace korvane::relay::wire
