#include "relay/crypto/chunked_payload.hpp"

#include <algorithm>

namespace korvane::relay::crypto {
namespace {

using Error = ChunkedPayloadError;

std::uint32_t read_length(std::span<const std::uint8_t> at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Opens one whole frame and appends its plaintext to `out`.
std::expected<void, FramedChunkError> open_frame_into(const Aes256Gcm& cipher, std::span<const std::uint8_t> frame,
                                                      std::vector<std::uint8_t>& out) {
    using Kind = FramedChunkError::Kind;
    if (frame.size() <= kChunkHeaderSize) {
        return std::unexpected(FramedChunkError{Kind::CiphertextTooShort});
    }
    const std::uint32_t length = read_length(frame);
    if (length == 0 || std::uint64_t{length} + kChunkHeaderSize != frame.size()) {
        return std::unexpected(FramedChunkError{Kind::FramedChunkLengthMismatch});
    }
    GcmNonce nonce;
    std::copy_n(frame.begin() + 4, nonce.size(), nonce.begin());
    const auto sealed = frame.subspan(kChunkHeaderSize);
    const std::size_t start = out.size();
    out.resize(start + (sealed.size() >= kGcmTagSize ? sealed.size() - kGcmTagSize : 0));
    const auto opened = cipher.open(nonce, sealed, std::span(out).subspan(start));
    if (!opened) {
        return std::unexpected(FramedChunkError{Kind::OpenFailed, opened.error()});
    }
    return {};
}

// The chunk sequence's error for a frame that did not open.
Error chunk_error(const FramedChunkError& error) {
    switch (error.kind) {
        case FramedChunkError::Kind::CiphertextTooShort: return Error{Error::Kind::CiphertextTooShort};
        case FramedChunkError::Kind::FramedChunkLengthMismatch: return Error{Error::Kind::FramedChunkLengthMismatch};
        case FramedChunkError::Kind::OpenFailed: return Error{Error::Kind::DecryptionFailed, error.cause};
    }
    return Error{Error::Kind::DecryptionFailed, error.cause};
}

}  // namespace

std::string FramedChunkError::message() const {
    switch (kind) {
        case Kind::CiphertextTooShort: return "Ciphertext too short";
        case Kind::FramedChunkLengthMismatch: return "Framed chunk length mismatch";
        case Kind::OpenFailed:
            return cause == CipherFailure::TagMismatch ? "Encrypted payload authentication failed"
                                                       : std::string(to_string(cause));
    }
    return "Ciphertext too short";
}

std::expected<std::vector<std::uint8_t>, FramedChunkError> open_framed_chunk(const AesKey& key,
                                                                             std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> plaintext;
    if (auto opened = open_frame_into(Aes256Gcm(key), frame, plaintext); !opened) {
        return std::unexpected(opened.error());
    }
    return plaintext;
}

std::string ChunkedPayloadError::message() const {
    switch (kind) {
        case Kind::CiphertextTooShort: return "Ciphertext too short";
        case Kind::TruncatedChunkHeader: return "Truncated chunk header";
        case Kind::InvalidCiphertextLength: return "Invalid ciphertext length";
        case Kind::TruncatedChunkData: return "Truncated chunk data";
        case Kind::FramedChunkLengthMismatch: return "Framed chunk length mismatch";
        case Kind::DecryptionFailed:
            return "Decryption failed: " + FramedChunkError{FramedChunkError::Kind::OpenFailed, cause}.message();
    }
    return "Ciphertext too short";
}

std::expected<std::vector<std::uint8_t>, ChunkedPayloadError> decrypt_chunked_payload(
    const AesKey& key, std::span<const std::uint8_t> framed) {
    if (framed.size() < kFramePrefixSize) {
        return std::unexpected(Error{Error::Kind::CiphertextTooShort});
    }
    const Aes256Gcm cipher(key);
    const auto rest = framed.subspan(kFramePrefixSize);
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(rest.size());
    auto fail = [&plaintext](Error error) {
        // Chunks opened so far are authentic, but a partial result must not leak.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(error);
    };
    if (framed.size() <= kSingleChunkLimit) {
        if (auto opened = open_frame_into(cipher, rest, plaintext); !opened) {
            return fail(chunk_error(opened.error()));
        }
        return plaintext;
    }
    std::size_t offset = 0;
    while (offset < rest.size()) {
        const auto remaining = rest.subspan(offset);
        if (remaining.size() < kChunkHeaderSize) {
            return fail(Error{Error::Kind::TruncatedChunkHeader});
        }
        const std::uint32_t length = read_length(remaining);
        if (length == 0) {
            return fail(Error{Error::Kind::InvalidCiphertextLength});
        }
        if (remaining.size() < kChunkHeaderSize + std::size_t{length}) {
            return fail(Error{Error::Kind::TruncatedChunkData});
        }
        const std::size_t chunk_size = kChunkHeaderSize + length;
        if (auto opened = open_frame_into(cipher, remaining.first(chunk_size), plaintext); !opened) {
            return fail(chunk_error(opened.error()));
        }
        offset += chunk_size;
    }
    return plaintext;
}

}  // namespace korvane::relay::crypto
