#include "relay/crypto/public_key_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "crypto/test_peers.hpp"

namespace korvane::relay::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 array32(std::string_view hex) {
    const auto bytes = testing::from_hex(hex);
    Bytes32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The same outcome to the last limb: the same key bytes and point, or the
// same refusal.
void expect_same(const std::expected<ParsedPublicKey, IdentityKeyError>& cached,
                 const std::expected<ParsedPublicKey, IdentityKeyError>& fresh) {
    ASSERT_EQ(cached.has_value(), fresh.has_value());
    if (!fresh) {
        EXPECT_EQ(cached.error(), fresh.error());
        return;
    }
    EXPECT_EQ(cached->bytes(), fresh->bytes());
    EXPECT_EQ(cached->point().x.limbs, fresh->point().x.limbs);
    EXPECT_EQ(cached->point().y.limbs, fresh->point().y.limbs);
}

// Points and non-points: real keys, the edge encodings of the curve (y = 0,
// the identity with and without its sign bit, y = p - 1, y = p + 1 read
// modulo p, all bits set), y = 2 (no x) and random strings (about half of
// them points).
std::vector<Bytes32> inputs() {
    std::vector<Bytes32> out{
        array32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
        array32("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
        array32("00"),
        array32("01"),
        array32("0100000000000000000000000000000000000000000000000000000000000080"),
        array32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        array32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        array32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
        array32("02"),
    };
    std::mt19937_64 random(11);
    for (int i = 0; i < 40; ++i) {
        Bytes32 bytes;
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        out.push_back(bytes);
    }
    return out;
}

TEST(PublicKeyCache, EveryLookupAgreesWithAFreshParseAndConversion) {
    const auto all = inputs();
    std::size_t points = 0;
    // One slot: every new key evicts the last; many slots: most stay.
    for (const std::size_t slots : {std::size_t{1}, std::size_t{512}}) {
        PublicKeyCache cache(slots);
        for (int round = 0; round < 3; ++round) {
            for (const auto& bytes : all) {
                SCOPED_TRACE(testing::to_hex(bytes));
                const auto fresh = parse_public_key_bytes(bytes);
                expect_same(cache.parse(bytes), fresh);
                expect_same(cache.parse(bytes), fresh);
                points += fresh.has_value();
                if (fresh) {
                    // The X25519 form, remembered beside the point, is the
                    // conversion's, every time and whatever it evicted.
                    EXPECT_EQ(cache.x25519_public_key(*fresh), ed25519_public_to_x25519(*fresh));
                    EXPECT_EQ(cache.x25519_public_key(*fresh), ed25519_public_to_x25519(*fresh));
                }
            }
        }
    }
    // Both outcomes were met.
    EXPECT_GT(points, 6 * 10u);
    EXPECT_LT(points, 6 * all.size());
}

// A remembered key answers only for its own bytes: each string one bit away
// from it, in the same single slot, is parsed afresh, a point or not.
TEST(PublicKeyCache, NeighboursOfARememberedKeyAreParsedAfresh) {
    PublicKeyCache cache(1);
    const Bytes32 key = array32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::size_t refused = 0;
    for (std::size_t bit = 0; bit < 256; ++bit) {
        SCOPED_TRACE(bit);
        ASSERT_TRUE(cache.parse(key));
        Bytes32 near = key;
        near[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto fresh = parse_public_key_bytes(near);
        expect_same(cache.parse(near), fresh);
        refused += !fresh.has_value();
        // A refusal took nothing: the key is still remembered as it was.
        expect_same(cache.parse(key), parse_public_key_bytes(key));
    }
    EXPECT_GT(refused, 0u);
}

TEST(PublicKeyCache, TextsAreReadAsTheParserReadsThem) {
    const IdentityKey key = testing::seeded_identity(3);
    const std::string canonical = key.text();
    const std::vector<std::string> texts{
        canonical,
        canonical + "=",
        identity_text(array32("02")),  // not a point
        canonical.substr(0, 42),       // too short
        canonical + "AA",              // too long for Base64
        "*" + canonical.substr(1),     // not Base64
        "",
    };
    PublicKeyCache cache(4);
    for (int round = 0; round < 2; ++round) {
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            expect_same(cache.parse_text(text), parse_identity_public_key(text));
            expect_same(parse_cached_identity_public_key(text), parse_identity_public_key(text));
            if (const auto parsed = parse_identity_public_key(text))
                EXPECT_EQ(cached_x25519_public_key(*parsed), ed25519_public_to_x25519(*parsed));
        }
    }
}

// Threads looking up the same few keys, points and not, through four slots:
// each answer is the fresh parse's.
TEST(PublicKeyCache, ConcurrentLookupsAgreeWithAFreshParse) {
    const auto all = inputs();
    const std::vector<Bytes32> keys(all.begin(), all.begin() + 12);
    std::vector<std::expected<ParsedPublicKey, IdentityKeyError>> fresh;
    for (const auto& bytes : keys)
        fresh.push_back(parse_public_key_bytes(bytes));
    PublicKeyCache cache(4);
    std::vector<std::size_t> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < 3'000; ++n) {
                const std::size_t i = (n * 7 + t) % keys.size();
                const auto got = cache.parse(keys[i]);
                const bool same =
                    got.has_value() == fresh[i].has_value() &&
                    (got ? got->bytes() == fresh[i]->bytes() && got->point().x.limbs == fresh[i]->point().x.limbs &&
                               got->point().y.limbs == fresh[i]->point().y.limbs
                         : got.error() == fresh[i].error());
                mismatches[t] += !same;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<std::size_t>(4, 0));
}

}  // namespace
}  // namespace korvane::relay::crypto
