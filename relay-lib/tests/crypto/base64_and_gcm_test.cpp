// Padded standard Base64 (stored secrets) and AES-GCM with associated data,
// against Python's base64 module and `cryptography`.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/base64_text.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::python_peer;
using testing::to_hex;

// Every input goes both to Python and to the encoder under test, and the two are matched by index,
// so requests and inputs have to grow in step. A "-" stands for the empty input in the request and
// in the answer.
TEST(Base64Padded, MatchesPythonAndRoundTrips) {
    std::vector<std::string> requests;
    std::vector<std::vector<std::uint8_t>> inputs;
    // The lengths cover each remainder modulo 3, which decides the padding: 1 and 16 end in "==",
    // 2 and 272 in "=", and 0, 3 and 12 have none.
    for (std::size_t length : {0, 1, 2, 3, 12, 16, 272}) {
        std::vector<std::uint8_t> data(length);
        for (std::size_t i = 0; i < length; ++i) {
            // The cast keeps the low eight bits, so the data starts 251, 48, 101. As 251 is 0xFB,
            // its top six bits are 62, which puts a '+' at the start of each non-empty text and so
            // exercises a character that only the standard alphabet has.
            data[i] = static_cast<std::uint8_t>(i * 53 + 251);
        }
        requests.push_back("b64 " + (length == 0 ? std::string("-") : to_hex(data)));
        inputs.push_back(data);
    }
    const auto answers = python_peer(requests);
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string ours = base64_encode_padded(inputs[i], Base64Alphabet::Standard);
        EXPECT_EQ(ours.empty() ? "-" : ours, answers[i]);
        EXPECT_EQ(base64_decode_padded(ours, Base64Alphabet::Standard).value(), inputs[i]);
    }
}

TEST(Base64Padded, Refusals) {
    // Wrong length, missing padding, too much padding, padding inside, the
    // other alphabet, non-zero unused bits.
    for (const char* text : {"AB=", "ABC", "A===", "AB=A", "====", "AB-_", "AB=="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode_padded(text, Base64Alphabet::Standard));
    }
    // Counterpart to "AB==" above. Two characters carry twelve bits for one byte, leaving four
    // unused: 'A' is 0 and leaves them clear, while 'B' is 1 and sets the lowest.
    EXPECT_TRUE(base64_decode_padded("AA==", Base64Alphabet::Standard));
}

// Decoding into a caller's buffer gives what the owning decoder gives, bytes
// and refusals alike, for each length a text can have; a buffer too small
// for the text is refused before a byte is written.
TEST(Base64Into, AgreesWithTheOwningDecoderAndRefusesAShortBuffer) {
    // The leading 0xFB makes the two alphabets differ from the first byte on: a prefix of one byte
    // is "-w" in one and "+w" in the other.
    const std::vector<std::uint8_t> data{0xFB, 0xFF, 0x00, 0x10, 0x83, 0xBF, 0x7E};
    // "AB" has unused bits set where "AQ" has them clear, and the five characters of "Zm9vA" leave
    // one over after a group of four, which no number of bytes encodes to.
    std::vector<std::string> texts{"", "a*", "AB", "AQ", "Zm9", "Zm9v-_", "Zm9v+/", "Zm9vA", "Zm=v"};
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::span<const std::uint8_t> prefix(data.data(), n);
        texts.push_back(base64_encode(prefix, Base64Alphabet::UrlSafe));
        texts.push_back(base64_encode(prefix, Base64Alphabet::Standard));
    }
    for (const std::string& text : texts) {
        // Both alphabets are tried on each text, so a text with '-' or '+' in it also serves as a
        // refusal under the other alphabet.
        for (const auto alphabet : {Base64Alphabet::UrlSafe, Base64Alphabet::Standard}) {
            SCOPED_TRACE(text);
            const auto owned = base64_decode(text, alphabet);
            std::vector<std::uint8_t> out(base64_decoded_size(text.size()), 0xEE);
            const auto written = base64_decode_into(text, alphabet, out);
            ASSERT_EQ(owned.has_value(), written.has_value());
            if (!owned) {
                EXPECT_EQ(written.error(), owned.error());
                continue;
            }
            ASSERT_EQ(*written, owned->size());
            // Only the bytes reported as written are compared; whatever lies behind them in the
            // buffer is not part of the result.
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written)),
                      *owned);
        }
    }

    // "Zm9v" decodes to three bytes, one more than fits. The 0xEE filling would show a partial
    // write.
    std::array<std::uint8_t, 2> small{0xEE, 0xEE};
    const auto refused = base64_decode_into("Zm9v", Base64Alphabet::UrlSafe, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Base64Error::Kind::InvalidLength);
    EXPECT_EQ(small, (std::array<std::uint8_t, 2>{0xEE, 0xEE}));
}

TEST(AesGcm, AssociatedDataIsBound) {
    SecretBytes<32> key;
    key.data()[0] = 7;
    const GcmNonce nonce{1, 2, 3};
    const std::string aad_text = "label-abc";
    const std::vector<std::uint8_t> aad(aad_text.begin(), aad_text.end());
    const std::vector<std::uint8_t> plaintext{'s', 'e', 'c', 'r', 'e', 't'};
    const auto answer = python_peer(
        {"gcm-aad " + to_hex(key.span()) + " " + to_hex(nonce) + " " + to_hex(aad) + " " + to_hex(plaintext)});
    ASSERT_EQ(answer.size(), 1u);
    const auto sealed = from_hex(answer[0]);
    const Aes256Gcm cipher(key);
    std::vector<std::uint8_t> ours(plaintext.size() + kGcmTagSize);
    ASSERT_TRUE(cipher.seal(nonce, plaintext, ours, aad));
    EXPECT_EQ(ours, sealed);
    std::vector<std::uint8_t> opened(plaintext.size());
    // Opens Python's bytes, not the ones sealed above, so both directions are checked against the
    // peer.
    ASSERT_TRUE(cipher.open(nonce, sealed, opened, aad));
    EXPECT_EQ(opened, plaintext);
    // The label without its last character, "label-ab"; key, nonce and ciphertext stay the same,
    // so the associated data alone causes the mismatch.
    const std::vector<std::uint8_t> other(aad.begin(), aad.end() - 1);
    EXPECT_EQ(cipher.open(nonce, sealed, opened, other).error(), CipherFailure::TagMismatch);
    // The buffer still held the plaintext from the successful open, so zeros here mean that the
    // failed call cleared it.
    EXPECT_EQ(opened, std::vector<std::uint8_t>(plaintext.size(), 0)) << "no unauthenticated byte escapes";
}

}  // namespace
}  // namespace korvane::relay::crypto
