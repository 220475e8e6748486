/*
 * Feeds framed AES-GCM ciphertext to decrypt_chunked_payload and open_framed_chunk and checks the
 * plaintext or the exact refusal text. A payload is eight prefix bytes followed by chunks, each a
 * four-byte length L, a twelve-byte nonce and L bytes of ciphertext with tag; a frame on its own
 * has no prefix. Up to kSingleChunkLimit a payload is read as one chunk that must fill the rest
 * exactly, and above it as a sequence. Python seals some of the input, and append_chunk builds the
 * rest with the library's own cipher.
 */
#include "relay/crypto/chunked_payload.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::python_peer;
using testing::to_hex;

// Bytes 0xA0 to 0xBF. Each call builds a new key with the same value, so a test can alter one copy
// and keep the other.
AesKey session_key() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return AesKey(bytes);
}

// The salt is the first byte, and the values count up from it modulo 256. Different salts give the
// chunks of a sequence different contents, so joining them in the wrong order would show.
std::vector<std::uint8_t> plaintext_of(std::size_t length, std::uint8_t salt) {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>(i + salt);
    }
    return out;
}

// Appends one chunk: L (big-endian) || nonce || ciphertext and tag.
void append_chunk(std::vector<std::uint8_t>& framed, const AesKey& key, std::span<const std::uint8_t> plaintext,
                  std::uint8_t nonce_byte) {
    // The nonce is nonce_byte repeated; callers give each chunk of a payload its own value.
    GcmNonce nonce{};
    nonce.fill(nonce_byte);
    // L counts the tag but not the header: 50 bytes of plaintext give L = 66.
    const std::uint32_t length = static_cast<std::uint32_t>(plaintext.size() + kGcmTagSize);
    framed.insert(framed.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    framed.insert(framed.end(), nonce.begin(), nonce.end());
    // The offset is taken before the buffer grows, and the span only afterwards, because resize
    // may move the storage.
    const std::size_t start = framed.size();
    framed.resize(start + length);
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // runs on with the failure recorded.
    ASSERT_TRUE(Aes256Gcm(key).seal(nonce, plaintext, std::span(framed).subspan(start)));
}

// With these eight bytes in front, the first chunk's L occupies indices 8 to 11, which the edits
// in the Refusals test rely on.
std::vector<std::uint8_t> prefix() {
    return {1, 2, 3, 4, 5, 6, 7, 8};
}

TEST(ChunkedPayload, OpensAChunkSealedByPython) {
    const AesKey key = session_key();
    const auto plaintext = plaintext_of(300, 7);
    const std::string nonce = "0102030405060708090a0b0c";
    const auto answer = python_peer({"gcm " + to_hex(key.span()) + " " + nonce + " " + to_hex(plaintext)});
    ASSERT_EQ(answer.size(), 1u);
    const auto sealed = from_hex(answer[0]);
    auto framed = prefix();
    const std::uint32_t length = static_cast<std::uint32_t>(sealed.size());
    // L is 300 + 16 = 316, or 0x013C, so the two high bytes can be written as plain zeros.
    framed.insert(framed.end(), {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    const auto nonce_bytes = from_hex(nonce);
    framed.insert(framed.end(), nonce_bytes.begin(), nonce_bytes.end());
    framed.insert(framed.end(), sealed.begin(), sealed.end());
    const auto opened = decrypt_chunked_payload(key, framed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plaintext);
}

TEST(ChunkedPayload, SingleChunkBoundary) {
    const AesKey key = session_key();
    // 8 + 16 + L = 1,048,612 total: the largest single chunk, L = 1,048,588.
    auto framed = prefix();
    // 1,048,572 bytes of plaintext, which the tag brings up to the wanted L.
    const auto plaintext = plaintext_of(1'048'588 - kGcmTagSize, 1);
    append_chunk(framed, key, plaintext, 1);
    ASSERT_EQ(framed.size(), kSingleChunkLimit);
    const auto opened = decrypt_chunked_payload(key, framed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plaintext);

    // One more byte in a single chunk is read as a chunk sequence: the chunk
    // is then taken on its own length and the last byte is a cut header.
    framed.push_back(0);
    const auto sequence = decrypt_chunked_payload(key, framed);
    ASSERT_FALSE(sequence);
    EXPECT_EQ(sequence.error().message(), "Truncated chunk header");
}

TEST(ChunkedPayload, ChunkSequence) {
    const AesKey key = session_key();
    auto framed = prefix();
    // Together with their headers and tags the three chunks make 1,100,105 bytes, above the
    // single-chunk limit although each chunk is below it. The last holds one byte, so the end of
    // the sequence is met right after a very short chunk.
    const auto a = plaintext_of(700'000, 2);
    const auto b = plaintext_of(400'000, 3);
    const auto c = plaintext_of(1, 4);
    append_chunk(framed, key, a, 1);
    append_chunk(framed, key, b, 2);
    append_chunk(framed, key, c, 3);
    ASSERT_GT(framed.size(), kSingleChunkLimit);
    const auto opened = decrypt_chunked_payload(key, framed);
    ASSERT_TRUE(opened) << opened.error().message();
    auto expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(*opened, expected);
}

TEST(ChunkedPayload, Refusals) {
    const AesKey key = session_key();
    // A valid sequence base of two large chunks, edited per case.
    auto base = prefix();
    // The finished base has 1,100,072 bytes. The edits below shorten it by one byte at most, so
    // each variant is still read as a sequence.
    append_chunk(base, key, plaintext_of(600'000, 5), 1);
    // Index of the second chunk's L, here 600,040: the prefix, a 16-byte header and 600,016 sealed
    // bytes.
    const std::size_t second = base.size();
    append_chunk(base, key, plaintext_of(500'000, 6), 2);

    auto zero_length = base;
    std::fill(zero_length.begin() + second, zero_length.begin() + second + 4, 0);
    auto cut_header = base;
    // Fifteen bytes are one short of the 16-byte chunk header.
    cut_header.insert(cut_header.end(), 15, 0);
    auto cut_data = base;
    // The second chunk's L now promises one byte more than is left.
    cut_data.pop_back();
    auto tampered = base;
    // 100 bytes on is past the header and inside the ciphertext, so the framing stays intact and
    // only the tag check can notice.
    tampered[second + 100] ^= 1;

    auto small = prefix();
    append_chunk(small, key, plaintext_of(50, 7), 4);
    auto mismatch = small;
    // Index 11 is the low byte of L, which goes from 66 to 67 without a carry.
    mismatch[11] += 1;  // L one too large for the rest
    auto zero_single = small;
    std::fill(zero_single.begin() + 8, zero_single.begin() + 12, 0);
    auto short_l = prefix();  // L = 4: fits the rest but is shorter than a tag
    short_l.insert(short_l.end(), {0, 0, 0, 4});
    // Twelve bytes of nonce and four of ciphertext. The payload is 28 bytes long, which takes it
    // past the check that still refuses 24 bytes as too short.
    short_l.insert(short_l.end(), 16, 0);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> framed;
        const char* text;
    };
    const Case cases[] = {
        {"under the prefix", {1, 2, 3}, "Ciphertext too short"},
        {"prefix only", prefix(), "Ciphertext too short"},
        {"prefix and 16 bytes", std::vector<std::uint8_t>(24, 1), "Ciphertext too short"},
        {"single chunk, L too large", mismatch, "Framed chunk length mismatch"},
        {"single chunk, L zero", zero_single, "Framed chunk length mismatch"},
        {"single chunk, L under the tag", short_l,
         "Decryption failed: ciphertext is shorter than the authentication tag"},
        {"sequence, L zero", zero_length, "Invalid ciphertext length"},
        {"sequence, trailing bytes", cut_header, "Truncated chunk header"},
        {"sequence, chunk past the end", cut_data, "Truncated chunk data"},
        {"sequence, tampered chunk", tampered, "Decryption failed: Encrypted payload authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = decrypt_chunked_payload(key, c.framed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.text);
    }
    // The unedited base opens, so the refusals of its variants come from the edits.
    EXPECT_TRUE(decrypt_chunked_payload(key, base));
}

// One frame on its own, sealed by Python: L (big-endian) || nonce || sealed.
TEST(FramedChunk, OpensFramesSealedByPython) {
    const AesKey key = session_key();
    const std::string nonce = "0c0b0a090807060504030201";
    // The empty plaintext still gives a frame with L = 16 for the tag, unlike the frame with L
    // zero that is refused below.
    const std::vector<std::size_t> lengths = {0, 1, 300};
    std::vector<std::string> requests;
    for (const std::size_t length : lengths) {
        requests.push_back("gcm " + to_hex(key.span()) + " " + nonce + " " +
                           (length ? to_hex(plaintext_of(length, 9)) : "-"));
    }
    const auto answers = python_peer(requests);
    ASSERT_EQ(answers.size(), lengths.size());
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& answer : answers) {
        const auto sealed = from_hex(answer);
        const auto length = static_cast<std::uint32_t>(sealed.size());
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(length >> 24),
                                        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length)};
        const auto nonce_bytes = from_hex(nonce);
        frame.insert(frame.end(), nonce_bytes.begin(), nonce_bytes.end());
        frame.insert(frame.end(), sealed.begin(), sealed.end());
        frames.push_back(frame);
    }
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto opened = open_framed_chunk(key, frames[i]);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plaintext_of(lengths[i], 9));
    }

    // The 300-byte case, whose L is 0x013C; adding one to its low byte therefore needs no carry.
    // The reference stays valid because frames no longer grows.
    const auto& frame = frames[2];
    auto one_too_large = frame;
    one_too_large[3] += 1;
    auto zero_length = frame;
    std::fill(zero_length.begin(), zero_length.begin() + 4, 0);
    auto tampered = frame;
    // The last byte belongs to the tag, so the ciphertext itself is unchanged.
    tampered.back() ^= 1;
    std::vector<std::uint8_t> one_byte(17, 0);  // L = 1: the length fits, but no tag does
    one_byte[3] = 1;
    auto other_key = session_key();
    other_key.data()[0] ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        // Held by reference, so the key named in a row has to outlive the table.
        const AesKey& key;
        const char* text;
    };
    // The texts for a failed open are bare here, whereas decrypt_chunked_payload puts "Decryption
    // failed: " in front of the same ones.
    const Case cases[] = {
        {"16 bytes", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 16), key, "Ciphertext too short"},
        {"17 bytes, L = 1", one_byte, key, "ciphertext is shorter than the authentication tag"},
        {"L one too large", one_too_large, key, "Framed chunk length mismatch"},
        {"L zero", zero_length, key, "Framed chunk length mismatch"},
        {"tampered tag", tampered, key, "Encrypted payload authentication failed"},
        {"another key", frame, other_key, "Encrypted payload authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_framed_chunk(c.key, c.frame);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.text);
    }
}

}  // namespace
}  // namespace korvane::relay::crypto
