// File-transfer frames ("RLFT"): the codec the file-transfer engine uses for
// every protocol step between two peers (offer, receipt, accept or refuse,
// chunks, acknowledgements, finish, verdict, stop), with the offer checks
// both directions apply and the chunk arithmetic.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/api/transfer_id.hpp"
#include "wire/buffer_verifier.hpp"

// Generated from file_transfer.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema::file_transfer {
struct FileTransferFrame;
}  // namespace korvane::relay::schema::file_transfer

namespace korvane::relay::api {

inline constexpr std::uint32_t kFileChunkBytes = 49'152;
inline constexpr std::size_t kFileTransferFrameLimit = kFileChunkBytes + 1'024;
inline constexpr std::uint16_t kFileTransferVersion = 1;
inline constexpr std::uint16_t kMaxTransferWindow = 64;
inline constexpr std::size_t kMaxReceivedAfterBytes = 8;
inline constexpr std::uint64_t kLargestTransferFile = 4'294'967'296ULL;
inline constexpr std::size_t kMaxOfferNameBytes = 256;
inline constexpr std::size_t kMediaTypeLimit = 128;  // a media type must be shorter

// Codes are carried as one byte; the values are fixed.
enum class FileTransferFrameError : std::uint8_t {
    NotFileTransferFrame = 0,
    FrameTooLarge = 1,
    MalformedFrame = 2,
    UnsupportedVersion = 3,
    InconsistentOffer = 4,
    InvalidOfferName = 5,
    OfferedFileTooLarge = 6,
};

std::string_view to_string(FileTransferFrameError error);
std::string_view debug_name(FileTransferFrameError error);

// The steps of a transfer. Reason indices are the file-transfer engine's stop
// reasons, 0 to 8; the frame carries them as 1 to 9.
namespace transfer {
struct Offer {
    std::string name;
    std::optional<std::string> media_type;
    std::uint64_t size = 0;
    std::uint32_t chunk_count = 0;  // chunks are always kFileChunkBytes
    friend bool operator==(const Offer&, const Offer&) = default;
};
struct OfferReceived {
    friend bool operator==(const OfferReceived&, const OfferReceived&) = default;
};
struct Accept {
    std::uint16_t window = 0;
    friend bool operator==(const Accept&, const Accept&) = default;
};
struct Refuse {
    std::uint8_t reason = 0;
    friend bool operator==(const Refuse&, const Refuse&) = default;
};
struct Chunk {
    std::uint32_t index = 0;
    std::span<const std::uint8_t> data;  // borrowed from the frame when decoded
    friend bool operator==(const Chunk& a, const Chunk& b) {
        return a.index == b.index && std::ranges::equal(a.data, b.data);
    }
};
struct Ack {
    std::uint32_t next_index = 0;
    std::vector<std::uint8_t> received_after;  // 0 to 8 bytes
    std::uint16_t window = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct Finish {
    std::array<std::uint8_t, 32> content_blake3{};
    friend bool operator==(const Finish&, const Finish&) = default;
};
struct Verdict {
    std::optional<std::uint8_t> stop_reason;  // none: committed
    friend bool operator==(const Verdict&, const Verdict&) = default;
};
struct Stop {
    std::uint8_t reason = 0;
    friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace transfer

using TransferPayload =
    std::variant<transfer::Offer, transfer::OfferReceived, transfer::Accept, transfer::Refuse, transfer::Chunk,
                 transfer::Ack, transfer::Finish, transfer::Verdict, transfer::Stop>;

struct FileTransferMessage {
    TransferId transfer_id{};
    TransferPayload payload;
    // Keeps the frame bytes alive when they had to be copied for alignment.
    korvane::wire::AlignedBytes storage = {};
};

// At least 8 bytes with "RLFT" at bytes 4 to 7; nothing is verified.
bool has_rlft_identifier(std::span<const std::uint8_t> buffer);

// Size, identifier and structure checks of a received frame.
struct FileTransferFrameView {
    korvane::wire::AlignedBytes bytes;
    const schema::file_transfer::FileTransferFrame* root = nullptr;
};
std::expected<FileTransferFrameView, FileTransferFrameError> verify_file_transfer_frame(
    std::span<const std::uint8_t> buffer);

std::expected<FileTransferMessage, FileTransferFrameError> read_file_transfer_frame(
    std::span<const std::uint8_t> buffer);

// The transfer id of a structurally valid frame carrying an offer, whatever
// its version or offer contents.
std::optional<TransferId> offer_transfer_id(std::span<const std::uint8_t> buffer);

// `builder` is the caller's, reused frame after frame; it is reset first.
std::expected<std::vector<std::uint8_t>, FileTransferFrameError> encode_file_transfer_frame(
    flatbuffers::FlatBufferBuilder& builder, const FileTransferMessage& message);

std::expected<void, FileTransferFrameError> validate_offer(const transfer::Offer& offer);

struct ChunkSpan {
    bool exists = false;
    std::uint64_t length = 0;  // meaningful only when exists
    friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};
ChunkSpan file_chunk_span(std::uint64_t file_size, std::uint32_t chunk_index);

// Unicode format characters refused in offered file names (U+200C and
// U+200D are allowed).
bool is_format_character(char32_t code_point);

}  // namespace korvane::relay::api
