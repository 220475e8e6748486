// Opening of framed, chunked ciphertexts (the stream batch receive path): an
// 8-byte prefix that opening skips, then chunks (frames) of
//   length L (4 bytes, big-endian, never 0) || nonce (12) || ciphertext and tag (L)
// all sealed under one shared session key. Up to 1,048,612 bytes in total a
// framed ciphertext is exactly one chunk; longer ones are a sequence of chunks
// that tile the rest exactly. Each chunk is opened on its own by the frame
// opener, which receive paths holding a single frame call directly.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

inline constexpr std::size_t kFramePrefixSize = 8;
inline constexpr std::size_t kChunkHeaderSize = 4 + 12;
inline constexpr std::size_t kSingleChunkLimit = 1'048'612;

// Why one frame did not open.
struct FramedChunkError {
    enum class Kind : std::uint8_t {
        CiphertextTooShort,         // 16 bytes or fewer
        FramedChunkLengthMismatch,  // L is 0 or not the rest of the frame
        OpenFailed,                 // the cipher refused; `cause` says why
    };
    Kind kind = Kind::CiphertextTooShort;
    CipherFailure cause = CipherFailure::Internal;  // for OpenFailed

    // A tag that does not verify is "Encrypted payload authentication
    // failed"; the other cipher failures show the cipher's text.
    std::string message() const;
    friend bool operator==(const FramedChunkError&, const FramedChunkError&) = default;
};

// Opens one whole frame (its length field, nonce, ciphertext and tag, no
// associated data) and returns its L - 16 plaintext bytes.
std::expected<std::vector<std::uint8_t>, FramedChunkError> open_framed_chunk(const AesKey& key,
                                                                             std::span<const std::uint8_t> frame);

struct ChunkedPayloadError {
    enum class Kind : std::uint8_t {
        CiphertextTooShort,
        TruncatedChunkHeader,
        InvalidCiphertextLength,
        TruncatedChunkData,
        FramedChunkLengthMismatch,
        DecryptionFailed,  // carries the cipher's complaint, shown as the frame opener shows it
    };
    Kind kind = Kind::CiphertextTooShort;
    CipherFailure cause = CipherFailure::Internal;  // for DecryptionFailed

    std::string message() const;
    friend bool operator==(const ChunkedPayloadError&, const ChunkedPayloadError&) = default;
};

// The concatenated plaintexts of every chunk; the first failing chunk ends
// the whole operation and no partial plaintext is returned. The key is only
// read, so one key may serve several threads.
std::expected<std::vector<std::uint8_t>, ChunkedPayloadError> decrypt_chunked_payload(
    const AesKey& key, std::span<const std::uint8_t> framed);

}  // namespace korvane::relay::crypto
