/*
 * Checks sealing to an identity in both directions against the Python peer, then on its own for
 * randomness, a static sender key, short input and altered bytes. A payload is a 32-byte X25519
 * sender key, a 12-byte nonce, the ciphertext and a 16-byte tag, so sealing adds 60 bytes. Opening
 * derives the AES key from the recipient's secret and the sender key in front, so a wrong
 * recipient shows up as a failed tag. The peer tests collect their requests first, run Python
 * once, and match answers to requests by position.
 */
#include "relay/crypto/sealed_payload.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::python_peer;
using testing::seeded_identity;
using testing::to_hex;

// Repeatable plaintext: the cast keeps the low eight bits, so salt 1 gives 1, 32, 63 and so on. 31
// is odd, so the pattern repeats only after 256 bytes and a lost or swapped AES block would show.
std::vector<std::uint8_t> text_bytes(std::size_t length, std::uint8_t salt) {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 31 + salt);
    }
    return out;
}

// Empty, one byte, both sides of the 16-byte AES block, and two longer sizes, the last past what
// 16 bits can count.
constexpr std::size_t kLengths[] = {0, 1, 15, 16, 17, 1200, 70000};

TEST(SealedPayload, PythonOpensOurs) {
    const IdentityKey recipient = seeded_identity(3);
    const IdentityKey stranger = seeded_identity(4);
    std::vector<std::string> requests;
    std::vector<std::string> expected;
    for (const std::size_t length : kLengths) {
        const auto plaintext = text_bytes(length, 1);
        const auto sealed = seal_for_identity(recipient.public_key(), plaintext);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), length + 60);
        requests.push_back("open " + to_hex(recipient.seed().span()) + " " + to_hex(*sealed));
        // Empty is written as "-" in the peer's line protocol, in its answers here and in the seal
        // requests of the next test.
        expected.push_back(length == 0 ? "-" : to_hex(plaintext));
        // Request and answer are pushed together, so the two vectors stay in step: seven lengths
        // and this refusal make eight lines.
        if (length == 17) {
            requests.push_back("open " + to_hex(stranger.seed().span()) + " " + to_hex(*sealed));
            expected.push_back("err");
        }
    }
    EXPECT_EQ(python_peer(requests), expected);
}

TEST(SealedPayload, WeOpenPythons) {
    const IdentityKey recipient = seeded_identity(5);
    const IdentityKey stranger = seeded_identity(6);
    std::vector<std::string> requests;
    for (const std::size_t length : kLengths) {
        requests.push_back("seal " + to_hex(recipient.public_key().bytes()) + " " +
                           (length == 0 ? std::string("-") : to_hex(text_bytes(length, 2))));
    }
    const auto answers = python_peer(requests);
    // A different number of answers would index past kLengths or leave lengths unchecked, so the
    // test stops here.
    ASSERT_EQ(answers.size(), std::size(kLengths));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(kLengths[i]);
        const auto sealed = from_hex(answers[i]);
        const auto opened = open_as_identity(recipient, sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, text_bytes(kLengths[i], 2));
        const auto refused = open_as_identity(stranger, sealed);
        ASSERT_FALSE(refused);
        // The stranger derives another AES key from the same sender key, so the layout passes and
        // the tag check refuses.
        EXPECT_EQ(refused.error().message(), "Decrypt: authentication tag mismatch");
    }
}

TEST(SealedPayload, FreshEphemeralKeyAndNonceEachTime) {
    const IdentityKey recipient = seeded_identity(7);
    const auto plaintext = text_bytes(100, 3);
    const auto a = seal_for_identity(recipient.public_key(), plaintext);
    const auto b = seal_for_identity(recipient.public_key(), plaintext);
    ASSERT_TRUE(a && b);
    // Recipient and plaintext are equal, so only the random parts can differ: bytes 0 to 31 hold
    // the ephemeral key, 32 to 43 the nonce. They are compared apart, so a fresh key can't hide a
    // repeated nonce.
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 32, b->begin()));
    EXPECT_FALSE(std::equal(a->begin() + 32, a->begin() + 44, b->begin() + 32));
}

TEST(SealedPayload, StaticSenderKeyOpensTheSameWay) {
    // A sender that keeps its own static X25519 key and one derived key per
    // target seals with encrypt_payload; the recipient opens as usual.
    const IdentityKey sender = seeded_identity(8);
    const IdentityKey recipient = seeded_identity(9);
    const X25519Secret sender_secret = ed25519_secret_to_x25519(sender);
    // X25519 gives both ends the same secret: the sender combines its secret with the recipient's
    // public key, the recipient its own secret with the sender key read from the payload. So
    // encrypt_payload must be given the public half of this same sender.
    const AesKey key = derive_aes_key(sender_secret, ed25519_public_to_x25519(recipient.public_key()));
    const auto sealed = encrypt_payload(key, ed25519_public_to_x25519(sender.public_key()), text_bytes(33, 4));
    ASSERT_TRUE(sealed);
    const auto opened = open_as_identity(recipient, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text_bytes(33, 4));
}

TEST(SealedPayload, ShortPayloads) {
    const IdentityKey recipient = seeded_identity(10);
    const AesKey key;
    struct Case {
        std::size_t length;
        const char* as_identity;
        const char* with_key;
    };
    // The lengths sit at the edges of the layout: 43 is one byte short of key plus nonce, 44
    // leaves no ciphertext, 59 leaves 15 bytes, one short of a tag, and 60 leaves exactly a tag
    // over an empty text, which then fails to verify.
    const Case cases[] = {
        {0, "Payload too short", "Payload too short"},
        {31, "Payload too short", "Payload too short"},
        {32, "Payload too short", "Payload too short"},
        {43, "Payload too short", "Payload too short"},
        {44, "Decrypt: ciphertext is shorter than the authentication tag",
         "Decrypt: ciphertext is shorter than the authentication tag"},
        {59, "Decrypt: ciphertext is shorter than the authentication tag",
         "Decrypt: ciphertext is shorter than the authentication tag"},
        {60, "Decrypt: authentication tag mismatch", "Decrypt: authentication tag mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<std::uint8_t> payload(c.length, 0x42);
        const auto as_identity = open_as_identity(recipient, payload);
        ASSERT_FALSE(as_identity);
        EXPECT_EQ(as_identity.error().message(), c.as_identity);
        // open_payload is handed its AES key, yet still expects the sender key in front, so its
        // length limits are the same.
        const auto with_key = open_payload(key, payload);
        ASSERT_FALSE(with_key);
        EXPECT_EQ(with_key.error().message(), c.with_key);
    }
}

TEST(SealedPayload, TamperingIsDetectedAnywhereAfterTheSenderKey) {
    const IdentityKey recipient = seeded_identity(11);
    const auto sealed = seal_for_identity(recipient.public_key(), text_bytes(40, 5));
    ASSERT_TRUE(sealed);
    // A sealed 40-byte text is 100 bytes, so these hit the sender key, the nonce (32 to 43), the
    // ciphertext (44 to 83) and the tag (84 to 99). A changed sender key leads to another AES key,
    // so that case fails at the tag too.
    for (const std::size_t at : {std::size_t{0}, std::size_t{33}, std::size_t{50}, sealed->size() - 1}) {
        SCOPED_TRACE(at);
        // A new copy each round keeps the damage to one flipped bit.
        auto tampered = *sealed;
        tampered[at] ^= 0x80;
        EXPECT_FALSE(open_as_identity(recipient, tampered));
    }
}

}  // namespace
}  // namespace korvane::relay::crypto
