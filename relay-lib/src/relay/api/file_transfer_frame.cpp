#include "relay/api/file_transfer_frame.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/utf8.hpp"
#include "relay/schema/generated/file_transfer_bfbs_generated.h"
#include "relay/schema/generated/file_transfer_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace fb = schema::file_transfer;
using Error = FileTransferFrameError;

std::string_view to_string(FileTransferFrameError error) {
    switch (error) {
        case Error::NotFileTransferFrame: return "frame is not a file transfer frame";
        case Error::FrameTooLarge: return "file transfer frame exceeds its size limit";
        case Error::MalformedFrame: return "malformed file transfer frame";
        case Error::UnsupportedVersion: return "unsupported file transfer protocol version";
        case Error::InconsistentOffer: return "file transfer offer is inconsistent";
        case Error::InvalidOfferName: return "file transfer offer has an invalid name";
        case Error::OfferedFileTooLarge: return "offered file exceeds the transfer size limit";
    }
    return "unknown file transfer frame error";
}

std::string_view debug_name(FileTransferFrameError error) {
    switch (error) {
        case Error::NotFileTransferFrame: return "NotFileTransferFrame";
        case Error::FrameTooLarge: return "FrameTooLarge";
        case Error::MalformedFrame: return "MalformedFrame";
        case Error::UnsupportedVersion: return "UnsupportedVersion";
        case Error::InconsistentOffer: return "InconsistentOffer";
        case Error::InvalidOfferName: return "InvalidOfferName";
        case Error::OfferedFileTooLarge: return "OfferedFileTooLarge";
    }
    return "Unknown";
}

namespace {

const korvane::wire::BufferFormat& frame_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<fb::FileTransferFrameBinarySchema>(
        "korvane.relay.schema.file_transfer.FileTransferFrame");
    return format;
}

constexpr korvane::wire::VerifyLimits kFrameLimits{
    .max_depth = 4, .max_tables = 4, .max_apparent_size = kFileTransferFrameLimit};

// Inclusive ranges, sorted, for the binary search of is_format_character.
constexpr std::array<std::pair<char32_t, char32_t>, 22> kFormatRanges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

bool is_media_token(std::string_view token) {
    if (token.empty()) return false;
    const char first = token.front();
    const bool alnum =
        (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
    return alnum && std::ranges::all_of(token, is_token_char);
}

bool is_valid_window(std::uint16_t window) {
    return window >= 1 && window <= kMaxTransferWindow;
}

// A reason on the wire (1 to 9) to the engine's index (0 to 8).
std::optional<std::uint8_t> reason_index(std::uint8_t wire) {
    if (wire < 1 || wire > 9) return std::nullopt;
    return static_cast<std::uint8_t>(wire - 1);
}

std::expected<TransferPayload, Error> read_payload(const fb::FileTransferFrame& frame) {
    switch (frame.payload_type()) {
        case fb::TransferPayload::Offer: {
            const auto& o = *frame.payload_as_Offer();
            if (o.chunk_bytes() != kFileChunkBytes) return std::unexpected(Error::InconsistentOffer);
            transfer::Offer offer{.name = o.name()->str(),
                                  .media_type = o.media_type() ? std::optional(o.media_type()->str()) : std::nullopt,
                                  .size = o.size(),
                                  .chunk_count = o.chunk_count()};
            if (auto ok = validate_offer(offer); !ok) return std::unexpected(ok.error());
            return offer;
        }
        case fb::TransferPayload::OfferReceived: return transfer::OfferReceived{};
        case fb::TransferPayload::Accept: {
            const auto window = frame.payload_as_Accept()->window_chunks();
            if (!is_valid_window(window)) return std::unexpected(Error::MalformedFrame);
            return transfer::Accept{window};
        }
        case fb::TransferPayload::Refuse: {
            const auto index = reason_index(frame.payload_as_Refuse()->reason());
            if (!index) return std::unexpected(Error::MalformedFrame);
            return transfer::Refuse{*index};
        }
        case fb::TransferPayload::Chunk: {
            const auto& c = *frame.payload_as_Chunk();
            const auto data = korvane::wire::bytes_or_empty(c.data());
            if (data.empty() || data.size() > kFileChunkBytes) return std::unexpected(Error::MalformedFrame);
            return transfer::Chunk{c.index(), data};
        }
        case fb::TransferPayload::Ack: {
            const auto& a = *frame.payload_as_Ack();
            const auto after = korvane::wire::bytes_or_empty(a.received_after());
            if (!is_valid_window(a.window_chunks()) || after.size() > kMaxReceivedAfterBytes)
                return std::unexpected(Error::MalformedFrame);
            return transfer::Ack{a.next_index(), {after.begin(), after.end()}, a.window_chunks()};
        }
        case fb::TransferPayload::Finish: {
            const auto digest = korvane::wire::bytes_or_empty(frame.payload_as_Finish()->content_blake3());
            if (digest.size() != 32) return std::unexpected(Error::MalformedFrame);
            transfer::Finish finish;
            std::ranges::copy(digest, finish.content_blake3.begin());
            return finish;
        }
        case fb::TransferPayload::Verdict: {
            const auto& v = *frame.payload_as_Verdict();
            if (v.committed()) {
                if (v.stop() != 0) return std::unexpected(Error::MalformedFrame);
                return transfer::Verdict{std::nullopt};
            }
            const auto index = reason_index(v.stop());
            if (!index) return std::unexpected(Error::MalformedFrame);
            return transfer::Verdict{*index};
        }
        case fb::TransferPayload::Stop: {
            const auto index = reason_index(frame.payload_as_Stop()->reason());
            if (!index) return std::unexpected(Error::MalformedFrame);
            return transfer::Stop{*index};
        }
        default: return std::unexpected(Error::MalformedFrame);
    }
}

// The variant's table, built after the transfer id; returns its tag and offset.
struct BuiltPayload {
    fb::TransferPayload tag;
    flatbuffers::Offset<void> table;
};

BuiltPayload build_payload(flatbuffers::FlatBufferBuilder& b, const TransferPayload& payload) {
    auto wire_reason = [](std::uint8_t index) { return static_cast<std::uint8_t>(index + 1); };
    return std::visit(
        [&](const auto& p) -> BuiltPayload {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, transfer::Offer>) {
                const auto name = b.CreateString(p.name);
                const auto media = p.media_type ? b.CreateString(*p.media_type) : 0;
                fb::OfferBuilder t(b);
                t.add_name(name);
                if (p.media_type) t.add_media_type(media);
                t.add_size(p.size);
                t.add_chunk_bytes(kFileChunkBytes);
                t.add_chunk_count(p.chunk_count);
                return {fb::TransferPayload::Offer, t.Finish().Union()};
            } else if constexpr (std::is_same_v<T, transfer::OfferReceived>) {
                return {fb::TransferPayload::OfferReceived, fb::CreateOfferReceived(b).Union()};
            } else if constexpr (std::is_same_v<T, transfer::Accept>) {
                return {fb::TransferPayload::Accept, fb::CreateAccept(b, p.window).Union()};
            } else if constexpr (std::is_same_v<T, transfer::Refuse>) {
                return {fb::TransferPayload::Refuse, fb::CreateRefuse(b, wire_reason(p.reason)).Union()};
            } else if constexpr (std::is_same_v<T, transfer::Chunk>) {
                const auto data = b.CreateVector(p.data.data(), p.data.size());
                fb::ChunkBuilder t(b);
                t.add_data(data);
                t.add_index(p.index);
                return {fb::TransferPayload::Chunk, t.Finish().Union()};
            } else if constexpr (std::is_same_v<T, transfer::Ack>) {
                const auto after = p.received_after.empty() ? 0 : b.CreateVector(p.received_after);
                fb::AckBuilder t(b);
                if (!p.received_after.empty()) t.add_received_after(after);
                t.add_next_index(p.next_index);
                t.add_window_chunks(p.window);
                return {fb::TransferPayload::Ack, t.Finish().Union()};
            } else if constexpr (std::is_same_v<T, transfer::Finish>) {
                const auto digest = b.CreateVector(p.content_blake3.data(), p.content_blake3.size());
                return {fb::TransferPayload::Finish, fb::CreateTransferFinish(b, digest).Union()};
            } else if constexpr (std::is_same_v<T, transfer::Verdict>) {
                fb::VerdictBuilder t(b);
                if (p.stop_reason) {
                    t.add_stop(wire_reason(*p.stop_reason));
                } else {
                    t.add_committed(true);
                }
                return {fb::TransferPayload::Verdict, t.Finish().Union()};
            } else {
                return {fb::TransferPayload::Stop, fb::CreateStop(b, wire_reason(p.reason)).Union()};
            }
        },
        payload);
}

constexpr std::uint8_t kMaxReasonIndex = 8;

std::expected<void, Error> check_before_encoding(const TransferPayload& payload) {
    if (const auto* offer = std::get_if<transfer::Offer>(&payload)) return validate_offer(*offer);
    // A reason index travels as index + 1 in one byte: an index past the
    // engine's last reason would be written as another reason, or as none.
    const auto reason = std::visit(
        [](const auto& p) -> std::optional<std::uint8_t> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, transfer::Refuse> || std::is_same_v<P, transfer::Stop>) return p.reason;
            if constexpr (std::is_same_v<P, transfer::Verdict>) return p.stop_reason;
            return std::nullopt;
        },
        payload);
    if (reason && *reason > kMaxReasonIndex) return std::unexpected(Error::MalformedFrame);
    if (const auto* accept = std::get_if<transfer::Accept>(&payload)) {
        if (accept->window > kMaxTransferWindow) return std::unexpected(Error::MalformedFrame);
    }
    if (const auto* chunk = std::get_if<transfer::Chunk>(&payload)) {
        if (chunk->data.empty() || chunk->data.size() > kFileChunkBytes) return std::unexpected(Error::MalformedFrame);
    }
    if (const auto* ack = std::get_if<transfer::Ack>(&payload)) {
        if (ack->received_after.size() > kMaxReceivedAfterBytes || ack->window > kMaxTransferWindow)
            return std::unexpected(Error::MalformedFrame);
    }
    return {};
}

}  // namespace

bool has_rlft_identifier(std::span<const std::uint8_t> buffer) {
    return buffer.size() >= 8 && std::memcmp(buffer.data() + 4, fb::FileTransferFrameIdentifier(), 4) == 0;
}

std::expected<FileTransferFrameView, FileTransferFrameError> verify_file_transfer_frame(
    std::span<const std::uint8_t> buffer) {
    if (buffer.size() > kFileTransferFrameLimit) return std::unexpected(Error::FrameTooLarge);
    if (!has_rlft_identifier(buffer)) return std::unexpected(Error::NotFileTransferFrame);
    const auto verified = korvane::wire::verify_root<fb::FileTransferFrame>(frame_format(), buffer, kFrameLimits);
    if (!verified) return std::unexpected(Error::MalformedFrame);
    return FileTransferFrameView{verified->storage(), &verified->root()};
}

std::expected<FileTransferMessage, FileTransferFrameError> read_file_transfer_frame(
    std::span<const std::uint8_t> buffer) {
    auto view = verify_file_transfer_frame(buffer);
    if (!view) return std::unexpected(view.error());
    const auto& frame = *view->root;
    if (frame.version() != kFileTransferVersion) return std::unexpected(Error::UnsupportedVersion);
    const auto id = korvane::wire::bytes_or_empty(frame.transfer_id());
    if (id.size() != 16) return std::unexpected(Error::MalformedFrame);
    auto payload = read_payload(frame);
    if (!payload) return std::unexpected(payload.error());
    FileTransferMessage message{.payload = std::move(*payload), .storage = std::move(view->bytes)};
    std::ranges::copy(id, message.transfer_id.begin());
    return message;
}

std::optional<TransferId> offer_transfer_id(std::span<const std::uint8_t> buffer) {
    auto view = verify_file_transfer_frame(buffer);
    if (!view || view->root->payload_type() != fb::TransferPayload::Offer) return std::nullopt;
    const auto id = korvane::wire::bytes_or_empty(view->root->transfer_id());
    if (id.size() != 16) return std::nullopt;
    TransferId out;
    std::ranges::copy(id, out.begin());
    return out;
}

std::expected<std::vector<std::uint8_t>, FileTransferFrameError> encode_file_transfer_frame(
    flatbuffers::FlatBufferBuilder& builder, const FileTransferMessage& message) {
    if (auto ok = check_before_encoding(message.payload); !ok) return std::unexpected(ok.error());
    builder.Clear();
    const auto id = builder.CreateVector(message.transfer_id.data(), message.transfer_id.size());
    const auto payload = build_payload(builder, message.payload);
    fb::FileTransferFrameBuilder root(builder);
    root.add_version(kFileTransferVersion);
    root.add_transfer_id(id);
    root.add_payload_type(payload.tag);
    root.add_payload(payload.table);
    fb::FinishFileTransferFrameBuffer(builder, root.Finish());
    if (builder.GetSize() > kFileTransferFrameLimit) return std::unexpected(Error::FrameTooLarge);
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<void, FileTransferFrameError> validate_offer(const transfer::Offer& offer) {
    if (offer.size > kLargestTransferFile) return std::unexpected(Error::OfferedFileTooLarge);
    const std::uint64_t chunks = (offer.size + kFileChunkBytes - 1) / kFileChunkBytes;
    if (offer.chunk_count != chunks) return std::unexpected(Error::InconsistentOffer);
    if (offer.name.empty() || offer.name.size() > kMaxOfferNameBytes) return std::unexpected(Error::InvalidOfferName);
    const auto name = platform::text::decode_utf8(offer.name);
    if (!name) return std::unexpected(Error::InvalidOfferName);
    for (char32_t c : *name) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_format_character(c))
            return std::unexpected(Error::InvalidOfferName);
    }
    if (!offer.media_type) return {};
    const std::string_view media = *offer.media_type;
    const auto slash = media.find('/');
    if (media.size() >= kMediaTypeLimit || slash == std::string_view::npos || !is_media_token(media.substr(0, slash)) ||
        !is_media_token(media.substr(slash + 1)))
        return std::unexpected(Error::MalformedFrame);
    return {};
}

ChunkSpan file_chunk_span(std::uint64_t file_size, std::uint32_t chunk_index) {
    const std::uint64_t start = std::uint64_t{chunk_index} * kFileChunkBytes;
    if (file_size <= start) return {false, 0};
    return {true, std::min<std::uint64_t>(file_size - start, kFileChunkBytes)};
}

bool is_format_character(char32_t code_point) {
    const auto it =
        std::ranges::upper_bound(kFormatRanges, code_point, {}, [](const auto& range) { return range.first; });
    return it != kFormatRanges.begin() && code_point <= std::prev(it)->second;
}

}  // namespace korvane::relay::api
