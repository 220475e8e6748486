/*
 * Tests sealing several payloads to one recipient under a key derived once, and opening them with
 * a receiver bound to one sender key. A payload is the 32-byte sender key, a 12-byte nonce, the
 * ciphertext and a 16-byte tag. The receiver's AES key comes from the recipient's secret and the
 * sender's public key, so the sender must exist first. Sealing moves the sender's nonce counter
 * on, while a receiver is const and can be used again after a failed open.
 */
#include "relay/crypto/prepared_payload.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::python_peer;
using testing::seeded_identity;
using testing::to_hex;

// GoogleTest builds a new fixture for each test, so no state passes between them; the fixed seed
// keeps the recipient the same in all of them.
class PreparedPayload : public ::testing::Test {
protected:
    IdentityKey recipient = seeded_identity(20);

    // The receiving side as the recipient builds it for a known sender key.
    PreparedReceiver receiver_for(const PreparedSender& sender) const {
        // Mirrors the sender's derivation from the other side: recipient secret with sender public
        // key gives the same shared secret as sender secret with recipient public key.
        const AesKey key = derive_aes_key(ed25519_secret_to_x25519(recipient), sender.sender_public_key());
        return prepare_receiver(key, sender.sender_public_key());
    }
};

TEST_F(PreparedPayload, SenderToReceiverAndToPython) {
    auto sender = prepare_sender(recipient.public_key());
    ASSERT_TRUE(sender);
    const PreparedReceiver receiver = receiver_for(*sender);
    std::vector<std::string> requests;
    for (std::uint8_t n = 0; n < 4; ++n) {
        // Lengths run 1, 101, 201, 301, each filled with its own n, so an answer returned out of
        // order would show.
        const std::vector<std::uint8_t> plaintext(n * 100u + 1, n);
        const auto sealed = sender->seal(plaintext);
        ASSERT_TRUE(sealed);
        const auto opened = open_prepared(receiver, *sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plaintext);
        // The layout is that of any sealed payload.
        EXPECT_EQ(open_as_identity(recipient, *sealed).value(), plaintext);
        // Python receives the recipient's seed rather than the AES key, so it has to work out the
        // key from the payload's sender key by itself.
        requests.push_back("open " + to_hex(recipient.seed().span()) + " " + to_hex(*sealed));
    }
    const auto answers = python_peer(requests);
    ASSERT_EQ(answers.size(), 4u);
    for (std::uint8_t n = 0; n < 4; ++n) {
        EXPECT_EQ(answers[n], to_hex(std::vector<std::uint8_t>(n * 100u + 1, n)));
    }
}

TEST_F(PreparedPayload, NoncesFollowTheCounterUntilExhausted) {
    NonceSequenceState start{};
    start[3] = 0x07;  // high part, untouched by the nonces
    // Bytes 4 to 15 of the state are the 12-byte nonce, counted big-endian with byte 15 lowest.
    std::fill(start.begin() + 4, start.end(), 0xFF);
    start[15] = 0xFE;  // two nonces left
    auto sender = prepare_sender_with(recipient.public_key(), generate_x25519_secret(), start);
    ASSERT_TRUE(sender);
    const std::vector<std::uint8_t> plaintext(10, 1);

    const auto first = sender->seal(plaintext);
    const auto second = sender->seal(plaintext);
    ASSERT_TRUE(first && second);
    // Offset 32 skips the sender key. The first nonce is the starting value itself, ending in fe;
    // the counter moves on afterwards, so the second ends in ff.
    EXPECT_EQ(to_hex(std::span(*first).subspan(32, 12)), "fffffffffffffffffffffffe");
    EXPECT_EQ(to_hex(std::span(*second).subspan(32, 12)), "ffffffffffffffffffffffff");
    // Asked twice because the refusal has to last: a counter that wrapped after the first error
    // would repeat nonces under the same key, which breaks GCM.
    for (int i = 0; i < 2; ++i) {
        const auto refused = sender->seal(plaintext);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), EncryptionError::Kind::NonceExhausted);
    }
    // The nonce travels inside the payload, so the receiver keeps no counter and can open the last
    // two like any others.
    const PreparedReceiver receiver = receiver_for(*sender);
    EXPECT_TRUE(open_prepared(receiver, *first));
    EXPECT_TRUE(open_prepared(receiver, *second));
}

TEST_F(PreparedPayload, SenderRefusesSmallOrderRecipient) {
    // The identity point converts to u = 0, a small-order key.
    std::array<std::uint8_t, 32> identity_point{};
    identity_point[0] = 1;
    // Parsing accepts this point, so the refusal has to come from prepare_sender, before anything
    // can be sealed under a key derived from an all-zero secret.
    const auto parsed = parse_public_key_bytes(identity_point);
    ASSERT_TRUE(parsed);
    const auto sender = prepare_sender(*parsed);
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error(), EncryptionError::Kind::NonContributoryKey);
}

TEST_F(PreparedPayload, ReceiverChecksInOrder) {
    auto sender = prepare_sender(recipient.public_key());
    ASSERT_TRUE(sender);
    const PreparedReceiver receiver = receiver_for(*sender);
    // Holds an error in place of a key. It carries the real sender key so that the sender check
    // passes and the stored error is what comes back.
    const PreparedReceiver failed(EncryptionError::Kind::KeyDerivationFailed, sender->sender_public_key());
    const auto sealed = sender->seal(std::vector<std::uint8_t>(5, 9)).value();

    // The smallest payload is 32 + 12 + 16 = 60 bytes, with an empty body; 59 is one short of it.
    std::vector<std::uint8_t> short_payload(sealed.begin(), sealed.begin() + 59);
    std::vector<std::uint8_t> other_sender = sealed;
    other_sender[0] ^= 1;
    std::vector<std::uint8_t> tampered = sealed;
    tampered.back() ^= 1;
    // The full payload is 65 bytes. Cut to 60 it has valid framing, but the last 16 bytes, read as
    // the tag, are now the 5 ciphertext bytes and the first 11 tag bytes.
    const std::vector<std::uint8_t> empty_body(sealed.begin(), sealed.begin() + 60);

    using K = EncryptionError::Kind;
    struct Case {
        const char* name;
        // References, so the receivers and payloads above must outlive the table.
        const PreparedReceiver& receiver;
        const std::vector<std::uint8_t>& payload;
        K expected;
    };
    const Case cases[] = {
        {"59 bytes with the right sender", receiver, short_payload, K::MalformedPayload},
        {"another sender key", receiver, other_sender, K::WrongSender},
        {"tampered tag", receiver, tampered, K::AuthenticationFailed},
        {"60 bytes that do not authenticate", receiver, empty_body, K::AuthenticationFailed},
        {"failed receiver, framing first", failed, short_payload, K::MalformedPayload},
        {"failed receiver", failed, sealed, K::KeyDerivationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_prepared(c.receiver, c.payload);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.expected);
    }
    EXPECT_TRUE(open_prepared(receiver, sealed)) << "a failed open leaves the receiver usable";
}

TEST_F(PreparedPayload, OpensPayloadsSealedByPython) {
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes.fill(0x3c);
    X25519PublicKey sender{};
    sender.fill(0x51);
    X25519PublicKey another_sender = sender;
    // X25519 ignores the top bit of byte 31, so both encodings stand for the same point; the
    // receiver still has to tell them apart.
    another_sender[31] ^= 0x80;
    // Key and sender are given directly and need not belong together, since prepare_receiver
    // derives nothing from the sender key.
    const PreparedReceiver receiver = prepare_receiver(AesKey(key_bytes), sender);
    const std::string nonce = "a0a1a2a3a4a5a6a7a8a9aaab";
    const auto answers =
        python_peer({"gcm " + to_hex(key_bytes) + " " + nonce + " -",
                     "gcm " + to_hex(key_bytes) + " " + nonce + " " + to_hex(std::vector<std::uint8_t>(100, 7))});
    ASSERT_EQ(answers.size(), 2u);
    // Joins sender key, nonce and Python's output, which is the ciphertext followed by the tag.
    const auto payload = [&](const X25519PublicKey& from, const std::string& sealed) {
        std::vector<std::uint8_t> out(from.begin(), from.end());
        for (const auto& part : {testing::from_hex(nonce), testing::from_hex(sealed)}) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const auto empty = payload(sender, answers[0]);
    ASSERT_EQ(empty.size(), 60u);
    // An empty plaintext is a successful open with an empty vector, not an error.
    EXPECT_EQ(open_prepared(receiver, empty).value(), std::vector<std::uint8_t>{});
    EXPECT_EQ(open_prepared(receiver, payload(sender, answers[1])).value(), std::vector<std::uint8_t>(100, 7));

    // The tag of another sender's payload verifies under this key too; the
    // sender check refuses it first.
    EXPECT_EQ(open_prepared(receiver, payload(another_sender, answers[1])).error(), EncryptionError::Kind::WrongSender);
    EXPECT_EQ(open_prepared(receiver, std::span(empty).first(59)).error(), EncryptionError::Kind::MalformedPayload);
}

TEST_F(PreparedPayload, ReceiverRefusesOversizedPayloadBeforeReadingIt) {
    // Reserve (never touch) address space beyond the GCM limit; only the
    // sender key at the front is written.
    const std::size_t size = kMaxPreparedPayload + 1;
    void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Whether so large a mapping is granted depends on the machine's limits, so a refusal skips
    // the test instead of failing it.
    if (area == MAP_FAILED) {
        GTEST_SKIP() << "cannot reserve " << size << " bytes of address space";
    }
    auto sender = prepare_sender(recipient.public_key());
    ASSERT_TRUE(sender);
    const PreparedReceiver receiver = receiver_for(*sender);
    auto* bytes = static_cast<std::uint8_t*>(area);
    // With the right sender key in front, a sender mismatch cannot be the reason for the refusal.
    // The write touches just the start of the area.
    std::copy(sender->sender_public_key().begin(), sender->sender_public_key().end(), bytes);
    const auto opened = open_prepared(receiver, std::span<const std::uint8_t>(bytes, size));
    ::munmap(area, size);
    // Checked after the unmapping, so a failure here does not return with the area still mapped.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), EncryptionError::Kind::PayloadTooLarge);
}

}  // namespace
}  // namespace korvane::relay::crypto
