/*
 * Checks which signatures verify_signed_digest accepts for an envelope, and under which spellings
 * of the signer's key. Each row is built into an envelope, read back as a view and then verified,
 * so a refusal comes from the last step and not from reading.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/test_peers.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::wire {
namespace {

// An identity whose text uses at least one of the URL-safe-only characters,
// so that its standard-alphabet spelling differs.
crypto::IdentityKey url_safe_identity() {
    // Tries seeds in order, so repeated calls give the same identity, which the table below relies
    // on when it calls this a second time.
    for (std::uint8_t n = 1;; ++n) {
        auto key = crypto::testing::seeded_identity(n);
        const auto text = key.text();
        if (text.find_first_of("-_") != std::string::npos) return key;
    }
}

std::string standard_alphabet(std::string text) {
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    return text;
}

TEST(SignedDigest, SignatureOverBlake3OfDataWithAnyAcceptedKeyText) {
    const auto key = url_safe_identity();
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
    const auto digest = crypto::blake3_hash(data);
    const auto sig = key.sign(digest);
    // Signs the data itself instead of its digest. The signature is genuine, yet it must be
    // refused.
    const auto over_data = key.sign(data);

    struct Row {
        std::string pub_key;
        std::vector<std::uint8_t> sig;
        std::vector<std::uint8_t> data;
        bool verifies;
    };
    // One byte too short and one too long, both made from the valid signature, so that length is
    // the only thing wrong.
    std::vector<std::uint8_t> sig63(sig.begin(), sig.end() - 1), sig65(sig.begin(), sig.end());
    sig65.push_back(0);
    // The first three rows spell one key in three ways: URL-safe, standard alphabet, and padded
    // with '='. The last cuts the same text to 42 characters.
    const std::vector<Row> rows = {
        {key.text(), {sig.begin(), sig.end()}, data, true},
        {standard_alphabet(key.text()), {sig.begin(), sig.end()}, data, true},
        {key.text() + "=", {sig.begin(), sig.end()}, data, true},
        {key.text(), sig63, data, false},
        {key.text(), sig65, data, false},
        {key.text(), {over_data.begin(), over_data.end()}, data, false},  // over data, not its digest
        {key.text(), {sig.begin(), sig.end()}, {1, 2, 3, 4}, false},
        {"not a key", {sig.begin(), sig.end()}, data, false},
        {url_safe_identity().text().substr(0, 42), {sig.begin(), sig.end()}, data, false},
    };
    for (const auto& row : rows) {
        const auto built = build_wire_envelope({.pub_key = row.pub_key, .sig = row.sig, .data = row.data});
        auto view = read_envelope_view(built.bytes());
        ASSERT_TRUE(view);
        // Takes the view over by move. The envelope in `built` stays in scope until the checks
        // below are done.
        auto verified = verify_signed_digest(std::move(*view));
        EXPECT_EQ(verified.has_value(), row.verifies) << row.pub_key << " sig " << row.sig.size();
        if (verified) {
            // Whatever the spelling, the signer must come out as the same key.
            EXPECT_EQ(verified->signer, key.public_key());
            EXPECT_EQ(verified->digest, crypto::blake3_hash(row.data));
        }
    }
}

}  // namespace
}  // namespace korvane::relay::wire
