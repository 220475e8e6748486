/*
 * Runs whole signed envelopes through verify_signed_envelope and checks either what it reports or
 * the text of its refusal. A helper makes a mined block, another signs it and optionally a
 * command, and the parts stay open to change until build() serializes them. The table spoils one
 * part at a time, so a row tells which check refused it. Only block_bytes can leave out the proof
 * of work, since the signatures must then cover the block without it.
 */
#include "relay/wire/signed_envelope_verification.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

crypto::IdentityKey identity(std::uint8_t n) {
    return crypto::testing::seeded_identity(n);
}

// A block by `author`, mined unless told otherwise, serialized.
Bytes block_bytes(const std::string& author, bool mined = true) {
    // Index, previous hash, data and time are fixed, so two blocks for one author differ only in
    // the nonce.
    auto block = wire::Block::create(3, Bytes(8, 0x22), pow::express(5), {}, Bytes{9, 8, 7}, author,
                                     std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    if (mined) {
        // The flag asks the miner to stop when set; it stays false, so mining runs to its end.
        const std::atomic<bool> keep_going{false};
        EXPECT_TRUE(wire::mine_block_proof(block, keep_going));
    } else {
        // A nonce nobody mined may still pass by chance, so this steps forward until one fails.
        // Without it the row that expects missing proof of work could now and then verify.
        while (pow::verify_proof_of_work(wire::block_pow_challenge(block), block.difficulty, block.nonce)) {
            ++block.nonce;
        }
    }
    const auto encoded = wire::encode_block(block);
    return Bytes(encoded->bytes().begin(), encoded->bytes().end());
}

// The parts of an envelope a test may spoil before it is built.
struct EnvelopeParts {
    // Owns its bytes, so a test can lengthen, cut or flip them freely. The three optional fields
    // belong to a command and stay unset without one.
    std::string pub_key;
    Bytes sig;
    Bytes data;
    std::optional<std::uint16_t> cmd = {};
    std::optional<Bytes> csig = {};
    std::optional<std::string> cpub = {};

    Bytes build() const {
        // The optional fields are turned into views one by one, empty staying empty. These views
        // point into this object, and the result is copied out before the finished buffer goes
        // away.
        const auto finished = wire::build_wire_envelope(wire::WireEnvelopeFields{
            .pub_key = pub_key,
            .sig = sig,
            .data = data,
            .csig = csig ? std::optional<std::span<const std::uint8_t>>(*csig) : std::nullopt,
            .cpub = cpub ? std::optional<std::string_view>(*cpub) : std::nullopt,
            .cmd = cmd,
        });
        return Bytes(finished.bytes().begin(), finished.bytes().end());
    }
};

EnvelopeParts signed_parts(const crypto::IdentityKey& signer, Bytes data, std::optional<std::uint16_t> cmd = {}) {
    // Both signatures cover this digest, so it has to be taken before `data` is moved into the
    // parts.
    const auto digest = crypto::blake3_hash(data);
    const auto sig = signer.sign(digest);
    EnvelopeParts parts{.pub_key = signer.text(), .sig = Bytes(sig.begin(), sig.end()), .data = std::move(data)};
    if (cmd) {
        // Binds the command number to this block: changing cmd afterwards leaves a signature that
        // no longer fits.
        const auto csig = crypto::sign_command(signer, digest, *cmd);
        parts.cmd = cmd;
        parts.csig = Bytes(csig.begin(), csig.end());
        parts.cpub = signer.text();
    }
    return parts;
}

// Turns a result into one string, so that a table row can compare success and refusal alike.
std::string outcome(const Bytes& envelope) {
    const auto verified = verify_signed_envelope(envelope);
    return verified ? "verified" : message(verified.error());
}

TEST(SignedEnvelopeVerification, AcceptsWellFormedEnvelopes) {
    const auto me = identity(1);
    const auto plain = verify_signed_envelope(signed_parts(me, block_bytes(me.text())).build());
    ASSERT_TRUE(plain) << message(plain.error());
    EXPECT_EQ(plain->command_state, CommandState::NoCommand);
    EXPECT_EQ(plain->signer, me.public_key());

    const auto data = block_bytes(me.text());
    const auto command = verify_signed_envelope(signed_parts(me, data, 20).build());
    ASSERT_TRUE(command) << message(command.error());
    EXPECT_EQ(command->command_state, CommandState::VerifiedCommand);
    // The reported digest is the hash of the serialized block, the same value that was signed.
    EXPECT_EQ(command->block_digest, crypto::blake3_hash(data));
}

TEST(SignedEnvelopeVerification, TamperingTable) {
    const auto me = identity(1);
    const auto other = identity(2);
    const Bytes good_block = block_bytes(me.text());
    // A valid envelope with command 20. Rows made from it differ from a good one only by their own
    // change.
    const auto base = signed_parts(me, good_block, 20);

    struct Row {
        const char* name;
        Bytes envelope;
        std::string text;
    };
    // Changes a copy of the base and builds it without signing again, so the signatures still
    // belong to the unspoiled parts.
    const auto with = [&](auto change) {
        auto parts = base;
        change(parts);
        return parts.build();
    };
    // Sixty characters, longer than the 50 that the error quotes, and no valid key text.
    const std::string long_key(60, '!');
    // An empty text means the envelope must be refused, whatever the message says. The padded
    // signer text fails although it names the same key, because the block's author is compared as
    // text.
    std::vector<Row> rows = {
        {"not an envelope", Bytes{1, 2, 3}, ""},
        {"data is not a block", with([](auto& p) { p.data = {1, 2, 3, 4, 5, 6, 7, 8}; }), ""},
        {"block by another author", signed_parts(me, block_bytes(other.text())).build(),
         "block author does not match envelope signer"},
        {"signer text padded with '='", with([&](auto& p) { p.pub_key = me.text() + "="; }),
         "block author does not match envelope signer"},
        {"63-byte signature", with([](auto& p) { p.sig.pop_back(); }), "Invalid signature length: expected 64, got 63"},
        {"65-byte signature", with([](auto& p) { p.sig.push_back(0); }),
         "Invalid signature length: expected 64, got 65"},
        {"signature of other bytes", with([](auto& p) { p.sig[5] ^= 1; }), "Invalid envelope signature"},
        {"stray csig without a command", with([](auto& p) {
             p.cmd.reset();
             p.cpub.reset();
         }),
         "command signature is missing, invalid, or unexpected"},
        {"command without csig", with([](auto& p) { p.csig.reset(); }),
         "command signature is missing, invalid, or unexpected"},
        {"cpub of another identity", with([&](auto& p) { p.cpub = other.text(); }),
         "command signature is missing, invalid, or unexpected"},
        {"csig for another command", with([](auto& p) { p.cmd = 21; }),
         "command signature is missing, invalid, or unexpected"},
        {"63-byte csig", with([](auto& p) { p.csig->pop_back(); }), "Invalid csig length"},
        {"cpub that does not parse", with([](auto& p) { p.cpub = "not a key"; }), ""},
        {"valid signatures, no proof of work", signed_parts(me, block_bytes(me.text(), false), 20).build(),
         "signed block does not contain valid proof-of-work"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to any failure in this pass.
        SCOPED_TRACE(row.name);
        const std::string got = outcome(row.envelope);
        if (row.text.empty()) {
            EXPECT_NE(got, "verified");
        } else {
            EXPECT_EQ(got, row.text);
        }
    }

    EXPECT_TRUE(outcome(Bytes{1, 2, 3}).starts_with("Serializer error: "));

    // A signer text that is no key is quoted by its first 50 bytes, cut back
    // to a character boundary.
    const auto unparsable = [&](const std::string& key) {
        // The block names the same bad text as its author, so the comparison of author and signer
        // passes and the key itself is what gets refused.
        auto parts = signed_parts(me, block_bytes(key));
        parts.pub_key = key;
        return outcome(parts.build());
    };
    EXPECT_TRUE(unparsable(long_key).starts_with("Failed to parse public key '" + long_key.substr(0, 50) + "': "))
        << unparsable(long_key);
    // The two-byte character takes bytes 49 and 50, counted from zero, so a cut after 50 bytes
    // would split it. The quote must stop after the 49 letters.
    const std::string split_char = std::string(49, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_TRUE(unparsable(split_char).starts_with("Failed to parse public key '" + std::string(49, 'a') + "': "))
        << unparsable(split_char);
}

}  // namespace
}  // namespace korvane::relay::wire
