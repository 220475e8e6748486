/*
 * Checks HKDF-SHA256, X25519 key agreement and the conversion of Ed25519 identities to X25519 keys
 * against published vectors and a Python peer. Outside the HKDF vectors, tests send text requests
 * to python_peer in a batch and match the answers by position, so requests and expectations must
 * be appended in the same order. derive_aes_key serves as the yardstick: once it agrees with
 * Python, the checked, identity and ephemeral variants are compared with it.
 */
#include "relay/crypto/key_exchange.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/hkdf_sha256.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::python_peer;
using testing::seeded_identity;
using testing::to_hex;

// The hex must decode to at least 32 bytes: the span is built from a pointer and a literal 32 and
// never looks at the vector's size.
SecretBytes<32> secret_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    return SecretBytes<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Copies everything that was decoded, so the hex must not exceed 32 bytes; shorter input would
// leave zeros at the end.
X25519PublicKey public_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    X25519PublicKey out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

TEST(Hkdf, Rfc5869Vectors) {
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    // Test case 1: salt 00..0c, info f0..f9.
    const auto salt = from_hex("000102030405060708090a0b0c");
    const auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    // 42 bytes is more than one 32-byte SHA-256 block, so the expansion has to run a second block
    // and cut it to 10 bytes.
    std::vector<std::uint8_t> okm(42);
    ASSERT_TRUE(hkdf_sha256(ikm, salt, info, okm));
    EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: no salt and no info.
    ASSERT_TRUE(hkdf_sha256(ikm, {}, {}, okm));
    EXPECT_EQ(to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // HKDF numbers its blocks with a single byte, which caps the output at 255 * 32 = 8160 bytes;
    // 8161 is the first length to be refused.
    std::vector<std::uint8_t> too_long(255 * 32 + 1);
    EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, too_long));
}

TEST(KeyExchange, Rfc7748VectorsThroughKeyDerivation) {
    struct Vector {
        const char* scalar;
        const char* u;
        const char* shared;
    };
    // RFC 7748 section 5.2 (first vector), the one-iteration value of the
    // iterated test, and the section 6.1 exchange.
    const Vector vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    std::vector<std::string> requests;
    for (const auto& v : vectors) {
        // derive_aes_key returns the derived key, not the X25519 result. Python therefore runs
        // HKDF over the published shared secret, and a match covers both the scalar multiplication
        // and the derivation.
        requests.push_back(std::string("hkdf ") + v.shared);
    }
    const auto expected_keys = python_peer(requests);
    // Must stop the test on a mismatch, because the loop below indexes expected_keys by vector
    // number.
    ASSERT_EQ(expected_keys.size(), std::size(vectors));
    for (std::size_t i = 0; i < std::size(vectors); ++i) {
        SCOPED_TRACE(i);
        const auto key = derive_aes_key(secret_from_hex(vectors[i].scalar), public_from_hex(vectors[i].u));
        EXPECT_EQ(to_hex(key.span()), expected_keys[i]);
        const auto checked = derive_aes_key_checked(secret_from_hex(vectors[i].scalar), public_from_hex(vectors[i].u));
        ASSERT_TRUE(checked);
        EXPECT_EQ(*checked, key);
    }
    // Section 6.1 public keys.
    EXPECT_EQ(to_hex(x25519_public_key(secret_from_hex(vectors[2].scalar))),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // This is the other party's secret in the section 6.1 exchange, so its public key has to be
    // the u that the third vector multiplies.
    EXPECT_EQ(
        to_hex(x25519_public_key(secret_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"))),
        vectors[2].u);
}

TEST(KeyExchange, ConversionsMatchEachOtherAndPython) {
    std::vector<std::string> requests;
    std::vector<std::string> expected;
    for (std::uint8_t n = 1; n <= 8; ++n) {
        const IdentityKey id = seeded_identity(n);
        const X25519Secret secret = ed25519_secret_to_x25519(id);
        const X25519PublicKey converted = ed25519_public_to_x25519(id.public_key());
        // Both conversions land on one X25519 key pair.
        EXPECT_EQ(x25519_public_key(secret), converted);
        // Two requests go out per identity, secret then public, with their expectations pushed in
        // step. Python gets the Ed25519 seed and public key, so it does both conversions itself.
        requests.push_back("x25519-secret " + to_hex(id.seed().span()));
        expected.push_back(to_hex(secret.span()));
        requests.push_back("mont " + to_hex(id.public_key().bytes()));
        expected.push_back(to_hex(converted));
    }
    // Points no seed produces: the identity (u = 1/0, read as 0) and y = 0.
    for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "0000000000000000000000000000000000000000000000000000000000000000"}) {
        // The conversion is u = (1 + y) / (1 - y), so y = 0 gives u = 1, while the identity has y
        // = 1 and a zero denominator. Both encodings must parse for the conversion to be reached.
        const auto bytes = from_hex(hex);
        const auto parsed = parse_public_key_bytes(std::span<const std::uint8_t, 32>(bytes.data(), 32));
        ASSERT_TRUE(parsed);
        requests.push_back(std::string("mont ") + hex);
        expected.push_back(to_hex(ed25519_public_to_x25519(*parsed)));
    }
    EXPECT_EQ(python_peer(requests), expected);
}

TEST(KeyExchange, SmallOrderPeerKeys) {
    // A random secret will do: a clamped X25519 scalar is a multiple of 8, so it takes a point
    // whose order divides 8 to the all-zero result whatever its other bits are.
    const X25519Secret secret = generate_x25519_secret();
    const auto zero_shared_key = python_peer({"hkdf " + std::string(64, '0')});
    ASSERT_EQ(zero_shared_key.size(), 1u);
    // Little-endian u values 0, 1 and p - 1, where p = 2^255 - 19.
    for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        SCOPED_TRACE(u);
        const auto checked = derive_aes_key_checked(secret, public_from_hex(u));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), EncryptionError::Kind::NonContributoryKey);
        // The unchecked derivation does not fail here: it returns the key HKDF makes from 32 zero
        // bytes. Callers that need such peers refused must use the checked form.
        EXPECT_EQ(to_hex(derive_aes_key(secret, public_from_hex(u)).span()), zero_shared_key[0]);
    }
}

// The identity's kept key object and a fresh ephemeral secret give what the
// plain derivation gives: the same key from either side of the exchange,
// the all-zero-secret key for small-order peers.
TEST(KeyExchange, KeptAndEphemeralKeysDeriveAsThePlainExchange) {
    const auto zero_shared_key = python_peer({"hkdf " + std::string(64, '0')});
    ASSERT_EQ(zero_shared_key.size(), 1u);
    for (std::uint8_t n = 1; n <= 4; ++n) {
        const IdentityKey own = seeded_identity(n);
        // Peers use seeds 11 to 14, so they never coincide with the own seeds 1 to 4.
        const IdentityKey peer = seeded_identity(static_cast<std::uint8_t>(n + 10));
        const X25519PublicKey peer_public = ed25519_public_to_x25519(peer.public_key());
        const AesKey plain = derive_aes_key(ed25519_secret_to_x25519(own), peer_public);
        // Twice: the second use is the kept key object's.
        EXPECT_EQ(derive_aes_key_as_identity(own, peer_public), plain);
        // A copy of the identity must derive the same key as the original that has already been
        // used.
        EXPECT_EQ(derive_aes_key_as_identity(IdentityKey(own), peer_public), plain);
        EXPECT_EQ(
            to_hex(derive_aes_key_as_identity(own, public_from_hex("0100000000000000000000000000000000000000000000"
                                                                   "000000000000000000"))
                       .span()),
            zero_shared_key[0]);

        // Both calls name the same peer, so differing public keys show that a new secret is drawn
        // per call.
        const EphemeralAesKey first = derive_ephemeral_aes_key(peer_public);
        const EphemeralAesKey second = derive_ephemeral_aes_key(peer_public);
        EXPECT_NE(first.public_key, second.public_key);
        // The peer recovers the key from its own secret and the ephemeral public key alone. The
        // first key goes through the plain derivation and the second through the identity one, so
        // both receiving routes are covered.
        EXPECT_EQ(derive_aes_key(ed25519_secret_to_x25519(peer), first.public_key), first.key);
        EXPECT_EQ(derive_aes_key_as_identity(peer, second.public_key), second.key);
    }
}

}  // namespace
}  // namespace korvane::relay::crypto
