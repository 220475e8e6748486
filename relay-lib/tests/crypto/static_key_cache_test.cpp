#include "relay/crypto/static_key_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::seeded_identity;

X25519PublicKey public_of(std::uint8_t n) {
    return ed25519_public_to_x25519(seeded_identity(n).public_key());
}

// Every answer is the fresh derivation's, whether it came from a slot or
// not, with one slot (each new pair replaces the last) or many. A pair is
// the exact secret and peer key: the same peer under another secret, or the
// same secret towards another peer, is a pair of its own.
TEST(StaticKeyCache, AnswersAreTheFreshDerivations) {
    const IdentityKey alice = seeded_identity(1);
    const IdentityKey bob = seeded_identity(2);
    const X25519Secret alice_secret = ed25519_secret_to_x25519(alice);
    const X25519Secret bob_secret = ed25519_secret_to_x25519(bob);
    const X25519PublicKey peers[] = {public_of(3), public_of(4), public_of(5)};

    for (const std::size_t slots : {std::size_t{1}, std::size_t{64}}) {
        SCOPED_TRACE(slots);
        StaticKeyCache cache(slots);
        for (int round = 0; round < 3; ++round) {
            for (const auto& peer : peers) {
                EXPECT_EQ(cache.derive(alice_secret, peer), derive_aes_key(alice_secret, peer));
                EXPECT_EQ(cache.derive(bob_secret, peer), derive_aes_key(bob_secret, peer));
                EXPECT_EQ(cache.derive_as_identity(alice, peer), derive_aes_key(alice_secret, peer));
            }
        }
        // With one slot the three ways in miss in turn (Alice's two name one
        // pair, Bob's takes the slot between them).
        if (slots == 1) {
            EXPECT_EQ(cache.derivations(), 3u * 3u * 3u);
        }
    }
    // A pair that keeps its slot is derived once.
    StaticKeyCache cache(64);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(cache.derive_as_identity(alice, peers[0]), derive_aes_key(alice_secret, peers[0]));
        EXPECT_EQ(cache.derive(alice_secret, peers[0]), derive_aes_key(alice_secret, peers[0]));
    }
    EXPECT_EQ(cache.derivations(), 1u);
    EXPECT_EQ(StaticKeyCache(0).slots(), 1u);
    EXPECT_EQ(StaticKeyCache(100).slots(), 128u);
}

TEST(StaticKeyCache, ThreadsShareOneTable) {
    StaticKeyCache cache(4);
    const X25519Secret secret = ed25519_secret_to_x25519(seeded_identity(6));
    std::vector<X25519PublicKey> peers;
    std::vector<AesKey> expected;
    for (std::uint8_t n = 10; n < 18; ++n) {
        peers.push_back(public_of(n));
        expected.push_back(derive_aes_key(secret, peers.back()));
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::size_t at = static_cast<std::size_t>(i * 7 + t) % peers.size();
                if (!(cache.derive(secret, peers[at]) == expected[at])) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A chat payload sealed under the sender's long-term key opens through the
// process's table as through the plain open, refusals included.
TEST(StaticKeyCache, LongTermSealedPayloadsOpenAsThePlainOpen) {
    const IdentityKey sender = seeded_identity(20);
    const IdentityKey recipient = seeded_identity(21);
    const IdentityKey stranger = seeded_identity(22);
    const AesKey key =
        derive_aes_key(ed25519_secret_to_x25519(sender), ed25519_public_to_x25519(recipient.public_key()));
    const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
    const auto sealed = encrypt_payload(key, ed25519_public_to_x25519(sender.public_key()), text);
    ASSERT_TRUE(sealed);
    for (int n = 0; n < 2; ++n) {
        const auto opened = open_long_term_sealed_as_identity(recipient, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, text);
    }
    const auto refused = open_long_term_sealed_as_identity(stranger, *sealed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), open_as_identity(stranger, *sealed).error());
    auto tampered = *sealed;
    tampered.back() ^= 1;
    EXPECT_EQ(open_long_term_sealed_as_identity(recipient, tampered).error(),
              open_as_identity(recipient, tampered).error());
    const std::vector<std::uint8_t> short_payload(31, 0);
    EXPECT_EQ(open_long_term_sealed_as_identity(recipient, short_payload).error().kind,
              PayloadError::Kind::PayloadTooShort);
    // An ephemeral seal opens too: its key is derived and takes a slot.
    const auto ephemeral = seal_for_identity(recipient.public_key(), text);
    ASSERT_TRUE(ephemeral);
    EXPECT_EQ(open_long_term_sealed_as_identity(recipient, *ephemeral).value_or(std::vector<std::uint8_t>{}), text);
}

}  // namespace
}  // namespace korvane::relay::crypto
