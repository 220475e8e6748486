#include "relay/pow/proof.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto::testing::to_hex;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

struct ChallengeFields {
    std::uint64_t index = 0x0102'0304'0506'0708;
    Difficulty difficulty = normal(1, 8, 1, 4);
    Bytes prev_hash = Bytes(4, 0xAA);
    std::int64_t timestamp = 1'700'000'000'123'456'789;
    Bytes data = bytes_of("hello");
    std::string pub_key = "author-key";
    std::vector<Bytes> route = {bytes_of("r1"), bytes_of("hop-2")};

    PowChallenge challenge() const {
        PowChallengeBuilder builder(index, difficulty, prev_hash, timestamp, data, pub_key, route.size());
        for (const auto& entry : route) {
            builder.add_route_entry(entry);
        }
        return builder.finish();
    }

    CircuitBlockDigest circuit_digest() const {
        return circuit_block_digest(index, difficulty, prev_hash, timestamp, data, pub_key);
    }
};

// The expected challenges were computed with b3sum over these bytes, laid
// out by hand:
//   08 07 06 05 04                 index, low 5 bytes
//   01000000 08000000 01 04 20 09 00   difficulty (normal t1 m8 p1 n4 h32 lvl9)
//   aaaaaaaa                       prev_hash
//   cd853dfe9c97b743               1700000000123456789 as a double, LE
//   68656c6c6f                     "hello"
//   617574686f722d6b6579           "author-key"
//   0200000000000000 7231 686f702d32   route count, "r1", "hop-2"
// The express one uses difficulty 01000000 08000000 01 0c 20 00 00 and
// b3sum --derive-key "Pirvola 2026-10-13 express proof-of-work challenge v1".
TEST(PowChallenge, GoldenVectors) {
    ChallengeFields fields;
    EXPECT_EQ(to_hex(fields.challenge()), "e2990929d422036f29221fec0f518242455adc9124a1ce63c0f14bbab4b1afd1");
    fields.difficulty = express(12);
    EXPECT_EQ(to_hex(fields.challenge()), "85a41ec726f17d6b9580ba885b99312f176fd800e336f5b180fd87957214e437");
}

// Computed with b3sum over the same fields, laid out by hand:
//   "pirvola-circuit-block-v1"
//   0807060504030201               index, all 8 bytes
//   01000000 08000000 01 04 20 09 00   difficulty, as above
//   0400000000000000 aaaaaaaa      prev_hash behind its length
//   15cd853dfe9c9717               1700000000123456789 as an i64, LE
//   0500000000000000 68656c6c6f    data behind its length
//   0a00000000000000 617574686f722d6b6579   pub_key behind its length
// No route. The express one hashes the express difficulty in derive-key mode.
TEST(CircuitBlockDigest, GoldenVectors) {
    ChallengeFields fields;
    EXPECT_EQ(to_hex(fields.circuit_digest()), "a0400eefc1dcd7b5c4cb69a5fe504da5743450a852b491acb2009a388069db25");
    fields.difficulty = express(12);
    EXPECT_EQ(to_hex(fields.circuit_digest()), "4df845a3eed882200693cf284118f56411530ee5a18b1c2f630617a082558e6e");
}

TEST(PowChallenge, BoundFieldsAndIgnoredOnes) {
    const ChallengeFields base;
    const auto reference = base.challenge();

    ChallengeFields high_index = base;
    high_index.index ^= 0xFFFF'FF00'0000'0000;  // only bits above the 40th
    EXPECT_EQ(high_index.challenge(), reference);

    const auto differs = [&](auto change) {
        ChallengeFields changed = base;
        change(changed);
        return changed.challenge() != reference;
    };
    EXPECT_TRUE(differs([](auto& f) { f.index ^= 1ull << 39; }));
    EXPECT_TRUE(differs([](auto& f) { f.timestamp += 1'000'000'000; }));
    EXPECT_TRUE(differs([](auto& f) { f.difficulty.compression_level = 8; }));
    EXPECT_TRUE(differs([](auto& f) { f.difficulty.express = true; }));
    EXPECT_TRUE(differs([](auto& f) { f.route.pop_back(); }));
}

TEST(EncodePowNonce, HandCheckedInputs) {
    struct Row {
        Bytes base;
        std::uint64_t counter;
        Bytes expected;
    };
    const Row rows[] = {
        {{255, 0}, 1, {0, 1}},
        {{255}, 1, {0, 1}},
        {{}, 0, {0}},
        {{}, 0x0102, {0x02, 0x01}},
        {{1, 0, 0}, 0, {1}},
        {{0xFF, 0xFF, 0xFF}, 1, {0, 0, 0, 1}},
        {{0x10, 0x20}, 0x0000'0300'0000'00F0, {0x00, 0x21, 0, 0, 0, 0x03}},
        {Bytes(32, 0xFF), 1,
         [] {
             Bytes b(33, 0);
             b[32] = 1;
             return b;
         }()},
        {Bytes(32, 0), UINT64_MAX, Bytes(8, 0xFF)},
        {[] {
             Bytes b(32, 0x11);
             b[31] = 0;
             return b;
         }(),
         0, Bytes(31, 0x11)},
    };
    NonceInput input;
    for (const auto& row : rows) {
        SCOPED_TRACE(to_hex(row.base) + " + " + std::to_string(row.counter));
        input.encode(row.base, row.counter);
        EXPECT_EQ(Bytes(input.bytes().begin(), input.bytes().end()), row.expected);
    }
}

TEST(SuccessTest, ModesCountFromOppositeEnds) {
    Bytes argon(8, 0xFF);
    argon[7] = 0x00;
    argon[6] = 0x0F;
    EXPECT_EQ(leading_zero_bits_le(argon), 12u);
    EXPECT_EQ(leading_zero_bits_be(argon), 0u);

    Bytes blake(32, 0xFF);
    blake[0] = 0x00;
    blake[1] = 0x20;
    EXPECT_EQ(leading_zero_bits_be(blake), 10u);
    EXPECT_EQ(leading_zero_bits_le(blake), 0u);

    EXPECT_EQ(leading_zero_bits_le(Bytes(4, 0)), 32u);
}

// RFC 9106 section 5.1: Argon2d, version 0x13, with secret and associated data,
// through the same hashing call the proofs use.
TEST(Argon2Hash, Rfc9106Vector) {
    const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    const Argon2Params params{.t_cost = 3, .m_cost = 32, .lanes = 4};
    Argon2Memory memory(params);
    EXPECT_EQ(memory.size(), 32u * 1024);
    std::array<std::uint8_t, 32> tag{};
    ASSERT_TRUE(argon2d_hash(params, {password, salt, secret, ad}, memory, tag));
    EXPECT_EQ(to_hex(tag), "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
    // The memory is reused: a second hash into it gives the same tag.
    std::array<std::uint8_t, 32> again{};
    ASSERT_TRUE(argon2d_hash(params, {password, salt, secret, ad}, memory, again));
    EXPECT_EQ(again, tag);
}

TEST(Argon2Hash, MemoryRoundsToWholeSegments) {
    EXPECT_EQ(Argon2Memory::bytes_for({1, 8, 1}), 8u * 1024);
    EXPECT_EQ(Argon2Memory::bytes_for({1, 15, 1}), 12u * 1024);
    EXPECT_EQ(Argon2Memory::bytes_for({1, 96, 12}), 96u * 1024);
    EXPECT_EQ(Argon2Memory::bytes_for({1, 32'768, 4}), 32u * 1024 * 1024);
}

// Each attempt checked against libargon2's own allocating call with the
// salt derived by hand: input = challenge + counter, salt = BLAKE3(input)[..16].
TEST(Argon2Proof, VerificationMatchesTheLibraryAttemptByAttempt) {
    const Difficulty difficulty = normal(2, 24, 2, 3, 16, 0);
    const auto challenge = ChallengeFields{}.challenge();
    int passes = 0;
    for (std::uint64_t counter = 0; counter < 40; ++counter) {
        NonceInput input;
        input.encode(challenge, counter);
        const auto digest = crypto::blake3_hash(input.bytes());
        std::array<std::uint8_t, 16> out{};
        ASSERT_EQ(argon2d_hash_raw(2, 24, 2, input.bytes().data(), input.bytes().size(), digest.data(), 16, out.data(),
                                   out.size()),
                  ARGON2_OK);
        // Little-endian number: its top bits are in the last byte.
        const bool expected = (out[15] & 0xE0) == 0;
        passes += expected;
        EXPECT_EQ(verify_proof_of_work(challenge, difficulty, counter), expected) << "counter " << counter;
    }
    EXPECT_GT(passes, 0) << "the sample should contain proofs";
}

TEST(ProofOfWork, MineThenVerifyBothModes) {
    const auto challenge = ChallengeFields{}.challenge();
    const std::atomic<bool> keep_going{false};
    for (const Difficulty& d : {normal(1, 8, 1, 5), normal(1, 16, 2, 4, 8), express(12)}) {
        SCOPED_TRACE(testing::PrintToString(d));
        const auto counter = mine_proof(d, challenge, keep_going);
        ASSERT_TRUE(counter) << message(counter.error());
        EXPECT_TRUE(verify_proof_of_work(challenge, d, *counter));
        // The first counter that works is the one returned.
        for (std::uint64_t earlier = 0; earlier < *counter; ++earlier) {
            ASSERT_FALSE(verify_proof_of_work(challenge, d, earlier)) << earlier;
        }
        auto other = challenge;
        other[0] ^= 1;
        EXPECT_FALSE(verify_proof_of_work(other, d, *counter)) << "a proof binds its challenge";
    }
}

TEST(ProofOfWork, VerificationSaysNoToBadDifficulties) {
    const auto challenge = ChallengeFields{}.challenge();
    const std::atomic<bool> keep_going{false};
    const auto counter = *mine_proof(express(4), challenge, keep_going);
    EXPECT_TRUE(verify_proof_of_work(challenge, express(4), counter));
    EXPECT_FALSE(verify_proof_of_work(challenge, express(4, 31), counter));
    EXPECT_FALSE(verify_proof_of_work(challenge, normal(1, 8, 1, 0), 0));
    EXPECT_FALSE(verify_argon2_proof(express(4), challenge, counter));
}

TEST(ProofOfWork, MiningFailures) {
    const auto challenge = ChallengeFields{}.challenge();
    const std::atomic<bool> cancelled{true};
    const std::atomic<bool> keep_going{false};

    // A set flag stops before the first attempt: even the hardest difficulty
    // returns at once and the counter has not moved.
    std::uint64_t counter = 77;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(mine_argon2_proof(normal(10'000, 32'768, 4, 16), challenge, cancelled, counter).error().kind,
              MiningError::Kind::Abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(counter, 77u);
    EXPECT_EQ(mine_express_proof(32, challenge, 0, cancelled).error().kind, MiningError::Kind::Abandoned);

    EXPECT_EQ(mine_argon2_proof(express(4), challenge, keep_going, counter).error(),
              MiningError{.kind = MiningError::Kind::NormalModeRequired});
    EXPECT_EQ(mine_proof(normal(1, 8, 1, 17), challenge, keep_going).error(),
              (MiningError{.kind = MiningError::Kind::InvalidDifficulty, .fault = DifficultyFault::NBitsRange}));
    // The last counter is tried, then the space is spent.
    EXPECT_EQ(mine_express_proof(32, challenge, UINT64_MAX, keep_going).error().kind,
              MiningError::Kind::NonceSpaceExhausted);
}

TEST(MiningError, Texts) {
    using Kind = MiningError::Kind;
    const std::pair<MiningError, const char*> rows[] = {
        {{.kind = Kind::NormalModeRequired}, "Argon2 hashing requires normal proof-of-work mode"},
        {{.kind = Kind::InvalidDifficulty, .fault = DifficultyFault::Compression},
         "difficulty compression parameters are unsupported"},
        {{.kind = Kind::InvalidArgon2Parameters, .detail = "Memory cost is too small"},
         "invalid Argon2 parameters: Memory cost is too small"},
        {{.kind = Kind::HashingFailed, .detail = "Memory allocation error"},
         "Argon2 hashing failed: Memory allocation error"},
        {{.kind = Kind::Abandoned}, "proof-of-work mining was abandoned"},
        {{.kind = Kind::NonceSpaceExhausted}, "proof-of-work nonce space exhausted"},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(message(error), text);
    }
    EXPECT_EQ(debug_form(rows[2].first), R"(InvalidArgon2Parameters("Memory cost is too small"))");
}

}  // namespace
}  // namespace korvane::relay::pow
