/*
 * Checks Ed25519 identity keys: creation from seeds, signing, verification, and the conversion to
 * and from text. RFC 8032 vectors and a Python peer supply the expected signatures, verdicts and
 * curve points. The text tests build on a key whose text holds both '-' and '_', so that its
 * spelling in the standard alphabet is sure to differ. Parsing takes several spellings of a key,
 * but a single canonical one counts as its text, and a parsed circuit target records whether it
 * was given that one.
 */
#include "relay/crypto/identity_key.hpp"

#include <gtest/gtest.h>

#include <random>

#include "crypto/test_peers.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::python_peer;
using testing::to_hex;

// Shorter hex is filled up with zeros at the end, which in little-endian order makes "02" the
// number 2. The hex may describe 32 bytes at most, the size of the result.
std::array<std::uint8_t, 32> array32(std::string_view hex) {
    const auto bytes = from_hex(hex);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The fields are hex: a 32-byte seed, the public key it gives, the message, and the 64-byte
// signature made of R and then S.
struct Rfc8032Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(IdentityKey, Rfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        SCOPED_TRACE(v.seed);
        const IdentityKey key = IdentityKey::from_seed(array32(v.seed));
        EXPECT_EQ(to_hex(key.public_key().bytes()), v.public_key);
        const auto message = from_hex(v.message);
        const auto signature = key.sign(message);
        // Ed25519 signing uses no randomness, so the signature can be compared byte for byte.
        EXPECT_EQ(to_hex(signature), v.signature);
        EXPECT_TRUE(verify_ed25519_signature(key.public_key(), signature, message));

        auto tampered = message;
        // Appending a byte, unlike flipping one, works for a message of any length.
        tampered.push_back(0);
        const auto refused = verify_ed25519_signature(key.public_key(), signature, tampered);
        ASSERT_FALSE(refused);
        EXPECT_EQ(to_string(refused.error()), "Signature verification failed");
        // A signature cut to 63 bytes is refused like a false one; the caller need not check its
        // length first.
        EXPECT_FALSE(verify_ed25519_signature(key.public_key(), std::span(signature).first(63), message));
    }
}

TEST(IdentityKey, PythonVerifiesOurSignatures) {
    std::vector<std::string> requests;
    std::vector<std::string> expected;
    // Starts at 1 so that the message, n * 37 bytes of value n, is not empty and its first byte
    // can be altered below.
    for (std::uint8_t n = 1; n <= 6; ++n) {
        const IdentityKey key = testing::seeded_identity(n);
        std::vector<std::uint8_t> message(n * 37u, n);
        const auto signature = key.sign(message);
        requests.push_back("verify " + to_hex(key.public_key().bytes()) + " " + to_hex(signature) + " " +
                           to_hex(message));
        expected.push_back("ok");
        // The same signature over another message must fail there too.
        message[0] ^= 1;
        // Each key adds two requests, the first with the signed message and the second with the
        // altered one, and expected gets its entries in the same order.
        requests.push_back("verify " + to_hex(key.public_key().bytes()) + " " + to_hex(signature) + " " +
                           to_hex(message));
        expected.push_back("bad");
    }
    EXPECT_EQ(python_peer(requests), expected);
}

TEST(IdentityKey, GeneratedKeysDifferAndRoundTripThroughText) {
    const IdentityKey a = IdentityKey::generate();
    const IdentityKey b = IdentityKey::generate();
    EXPECT_NE(a.public_key(), b.public_key());
    // 32 bytes are 256 bits, which take 43 characters of six bits when no padding is added.
    EXPECT_EQ(a.text().size(), 43u);
    const auto parsed = parse_identity_public_key(a.text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, a.public_key());
}

// More signers than the process keeps key objects for, each verified twice
// (the second time from the table where its key kept a slot): a signature
// verifies under its own key only, whichever key held the slot before.
TEST(IdentityKey, VerificationUnderManyKeys) {
    std::vector<IdentityKey> signers;
    std::vector<Ed25519Signature> signatures;
    const std::vector<std::uint8_t> message{'s', 'i', 'g', 'n', 'e', 'd'};
    for (int n = 0; n < 300; ++n) {
        std::array<std::uint8_t, 32> seed{};
        // Two bytes of n keep the 300 seeds distinct: 299 is 0x012B and gives 0x2B and 0x01.
        seed[0] = static_cast<std::uint8_t>(n);
        seed[1] = static_cast<std::uint8_t>(n >> 8);
        seed[2] = 0x77;
        signers.push_back(IdentityKey::from_seed(seed));
        signatures.push_back(signers.back().sign(message));
    }
    // A round goes through all the signers before any key comes up again, so in the second round a
    // key may find its slot taken over by another.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < signers.size(); ++i) {
            // The next signer's signature over the same message, with the last wrapping round to
            // the first. It is genuine under its own key, so accepting it would mean that the
            // wrong key was used.
            const auto& other = signatures[(i + 1) % signatures.size()];
            EXPECT_TRUE(verify_ed25519_signature(signers[i].public_key(), signatures[i], message)) << i;
            EXPECT_FALSE(verify_ed25519_signature(signers[i].public_key(), other, message)) << i;
        }
    }
}

// Signatures a holder of no secret can make: the neutral point as key with
// R the neutral point and S = 0 satisfies the unreduced equation for every
// message, and a valid signature with L added to its S has a second form.
// Both are refused.
TEST(IdentityKey, ForgeableAndMalleableSignaturesAreRefused) {
    const std::vector<std::uint8_t> message{'f', 'o', 'r', 'g', 'e', 'd'};
    std::array<std::uint8_t, 32> neutral{};
    neutral[0] = 1;
    // Parsing accepts the neutral point as a key, so the refusal has to come from verification.
    const auto small_order = parse_public_key_bytes(neutral);
    ASSERT_TRUE(small_order);
    // The first half, R, is the neutral point's encoding, and the second half, S, stays zero.
    Ed25519Signature forged{};
    forged[0] = 1;
    EXPECT_FALSE(verify_ed25519_signature(*small_order, forged, message));

    const IdentityKey key = testing::seeded_identity(9);
    const Ed25519Signature signature = key.sign(message);
    // The signature must verify before it is altered, or the refusal at the end would prove
    // nothing.
    ASSERT_TRUE(verify_ed25519_signature(key.public_key(), signature, message));
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    constexpr std::array<std::uint8_t, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    Ed25519Signature malleated = signature;
    unsigned carry = 0;
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
        // S is the second half of the signature, lowest byte first, and the sum is carried along
        // byte by byte: 0xFF + 0xED + 1 is 0x1ED, which stores 0xED and carries 1.
        const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, so the sum is below 2^254 and fits the 32 bytes.
    ASSERT_EQ(carry, 0u);
    // Adding L does not change the point that S stands for, since the base point has order L. Only
    // a check that S is below L can tell the two signatures apart.
    EXPECT_FALSE(verify_ed25519_signature(key.public_key(), malleated, message));
}

// A key whose canonical text uses both alphabet-specific characters, so the
// standard-alphabet spelling differs from it.
IdentityKey key_with_url_only_characters() {
    // The seeds are tried in a fixed order from 0, so each call returns the same key and tests can
    // refer to it independently.
    for (int n = 0;; ++n) {
        IdentityKey key = testing::seeded_identity(static_cast<std::uint8_t>(n));
        const std::string text = key.text();
        if (text.find('-') != std::string::npos && text.find('_') != std::string::npos) {
            return key;
        }
    }
}

std::string standard_spelling(std::string text) {
    for (char& c : text) {
        // The alphabets differ in these two characters only; the length and the decoded bytes stay
        // the same.
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    return text;
}

TEST(IdentityKey, ParseAcceptsEitherAlphabetAndPadding) {
    const IdentityKey key = key_with_url_only_characters();
    const std::string canonical = key.text();
    // One '=' completes the 43 characters to 44. Three are more than the length calls for and are
    // tolerated as well.
    for (const std::string& text : {canonical, canonical + "=", canonical + "===", standard_spelling(canonical),
                                    standard_spelling(canonical) + "="}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_identity_public_key(text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->bytes(), key.public_key().bytes());
        // The parsed key gives the canonical text, not the spelling it was read from.
        EXPECT_EQ(parsed->text(), canonical);
    }
}

// The text a parsed key holds, and the allocation-free comparison, agree with
// the encoder: only the canonical spelling is the key's text.
TEST(IdentityKey, HeldTextAndComparisonMatchTheCanonicalText) {
    const IdentityKey key = key_with_url_only_characters();
    const std::string canonical = identity_text(key.public_key().bytes());
    EXPECT_EQ(key.public_key().text_view(), canonical);
    EXPECT_EQ(key.text_view(), canonical);
    // The characters come in a temporary, so the view on them holds for this statement only. Its
    // length is passed explicitly.
    EXPECT_EQ(std::string_view(identity_text_chars(key.public_key().bytes()).data(), kIdentityTextLength), canonical);
    const std::string other = testing::seeded_identity(200).text();
    // Spellings that parsing accepts, such as the padded one, still do not match here; neither
    // does a text that lacks the last character.
    const struct {
        std::string text;
        bool matches;
    } cases[] = {{canonical, true},        {standard_spelling(canonical), false},
                 {canonical + "=", false}, {canonical.substr(0, 42), false},
                 {other, false},           {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_identity_text_of(c.text, key.public_key().bytes()), c.matches);
    }
}

TEST(IdentityKey, ParseRefusals) {
    const std::string canonical = key_with_url_only_characters().text();
    std::string mixed = canonical;  // both '-' and '+' in one text fits neither alphabet
    // One '-' becomes '+' while the '_' stays. The message expected below is the standard
    // decoder's, which names the first '_'.
    mixed[mixed.find('-')] = '+';
    // Spelled in the standard alphabet so that the standard decoder, whose
    // complaint is reported, meets the defect itself.
    const std::string standard = standard_spelling(canonical);
    std::string bad_tail = standard;  // the last character's two unused bits set
    // 43 characters carry 258 bits, two more than the key has. 'B' is 1, so it sets the lowest of
    // the two.
    bad_tail.back() = 'B';
    const std::array<std::uint8_t, 31> short_key{};
    const std::array<std::uint8_t, 33> long_key{};
    // y = 2 has no matching x on the curve.
    const std::string not_a_point = identity_text(array32("02"));

    struct Case {
        std::string text;
        std::string message;
    };
    // Padding is dropped only at the end, so a '=' at index 20 counts as an invalid byte. One
    // extra character makes 44, which decode cleanly to 33 bytes and fail on the key length. Two
    // make 45, one over a multiple of four, so the decoder itself refuses them at index 44.
    const Case cases[] = {
        {base64_encode(short_key, Base64Alphabet::UrlSafe), "Invalid key length"},
        {base64_encode(long_key, Base64Alphabet::UrlSafe), "Invalid key length"},
        {"", "Invalid key length"},
        {not_a_point, "Invalid Ed25519 public key"},
        {mixed, Base64Error{Base64Error::Kind::InvalidByte, mixed.find('_'), '_'}.message()},
        {standard.substr(0, 20) + "=" + standard.substr(21),
         Base64Error{Base64Error::Kind::InvalidByte, 20, '='}.message()},
        {bad_tail, Base64Error{Base64Error::Kind::InvalidLastSymbol, 42, 'B'}.message()},
        {canonical + "A", "Invalid key length"},
        {canonical + "AA", Base64Error{Base64Error::Kind::InvalidLength, 44, 'A'}.message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_identity_public_key(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(KeyText, DecodesEitherAlphabetAndChecksTheLengthWhenAsked) {
    const IdentityKey key = key_with_url_only_characters();
    const std::string short_text = base64_encode(std::array<std::uint8_t, 31>{}, Base64Alphabet::UrlSafe);
    // Any 32 bytes are a key here, curve point or not.
    const std::string not_a_point = identity_text(array32("02"));
    // The second argument asks for the check on 32 bytes. With false, the 31-byte text further
    // down is decoded as it is.
    for (const std::string& text : {key.text(), standard_spelling(key.text()) + "=", not_a_point}) {
        SCOPED_TRACE(text);
        const auto decoded = decode_key_text(text, true);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->size(), 32u);
    }
    EXPECT_EQ(decode_key_text(short_text, false)->size(), 31u);
    EXPECT_EQ(decode_key_text(short_text, true).error().message(), "Invalid encryption key length");
    // '*' is in neither alphabet; the message names its index, 1, and not a wrong key length.
    EXPECT_EQ(decode_key_text("a*", true).error().message(),
              (Base64Error{Base64Error::Kind::InvalidByte, 1, '*'}.message()));
}

TEST(IdentityKey, DecompressionAgreesWithIndependentArithmetic) {
    std::vector<std::array<std::uint8_t, 32>> inputs;
    inputs.push_back(array32("00"));  // y = 0: x = sqrt(-1)
    inputs.push_back(array32("01"));  // y = 1: the identity point
    auto identity_negative = array32("01");
    // The sign bit is the top bit of the last byte. The peer's answer decides whether this
    // encoding counts as a point.
    identity_negative[31] = 0x80;  // x = 0 with the sign bit set
    inputs.push_back(identity_negative);
    auto minus_one = array32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p - 1
    inputs.push_back(minus_one);
    // Not reduced: it is above p and equals 1 modulo p, so the two sides have to agree on how to
    // treat such an encoding.
    inputs.push_back(array32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));  // y = p + 1
    // With the sign bit set aside this is y = 2^255 - 1, or p + 18, another value that is not
    // reduced.
    inputs.push_back(array32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
    // The fixed seed produces the same 60 inputs on each run, so the counts checked at the end do
    // not vary.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 60; ++i) {
        std::array<std::uint8_t, 32> bytes{};
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(rng());
        }
        inputs.push_back(bytes);
    }
    std::vector<std::string> requests;
    for (const auto& input : inputs) {
        requests.push_back("decompress " + to_hex(input));
    }
    const auto answers = python_peer(requests);
    ASSERT_EQ(answers.size(), inputs.size());
    int accepted = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(to_hex(inputs[i]));
        const auto parsed = parse_public_key_bytes(inputs[i]);
        if (answers[i] == "bad") {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), "Invalid Ed25519 public key");
        } else {
            ASSERT_TRUE(parsed);
            // Comparing x, which the input does not contain except for its sign, shows that the
            // right one of the two square roots was taken.
            EXPECT_EQ("ok " + to_hex(curve25519::to_bytes(parsed->point().x)), answers[i]);
            ++accepted;
        }
    }
    // About half of all byte strings are points; make sure both sides ran.
    EXPECT_GT(accepted, 20);
    // Of 66 inputs, six are written out and 60 are random, so the bounds leave wide room around
    // one half.
    EXPECT_LT(accepted, 50);
}

TEST(IdentityKey, CircuitTargetCanonicalFlag) {
    const IdentityKey key = key_with_url_only_characters();
    const std::string canonical = key.text();
    const std::string padded = canonical + "=";
    const std::string standard = standard_spelling(canonical);
    // The strings live in this vector while the loop runs, which the parsed targets need because
    // they point into them.
    const std::vector<std::pair<std::string, bool>> cases = {{canonical, true}, {padded, false}, {standard, false}};
    for (const auto& [text, flag] : cases) {
        SCOPED_TRACE(text);
        const auto target = parse_circuit_target_identity(text);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->text.data(), text.data());  // borrowed, not copied
        EXPECT_EQ(target->canonical, flag);
    }
    const std::array<std::uint8_t, 31> short_key{};
    // A temporary text will do here because the result is a refusal; an accepted target would
    // refer to characters that are gone after this statement.
    const auto refused = parse_circuit_target_identity(base64_encode(short_key, Base64Alphabet::UrlSafe));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid circuit target identity: Invalid key length");
}

}  // namespace
}  // namespace korvane::relay::crypto
