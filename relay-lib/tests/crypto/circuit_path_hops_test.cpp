/*
 * Checks how a path of identities, from source through relays to target, becomes one prepared hop
 * per relay, with the last relay first. prepare_circuit_path_hops takes the path as texts and
 * creates encryption contexts only when given a seed, which makes them repeatable.
 * prepare_sealed_path_hops takes node records and a target parsed beforehand, and uses fresh
 * secrets on each call. The tests open what a hop seals with the identity of its relay, and
 * compare the seeded secrets with Python's.
 */
#include "relay/crypto/circuit_path_hops.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::python_peer;
using testing::seeded_identity;
using testing::to_hex;

// A path of `count` nodes: identities seeded 1, 2, ..., count.
std::vector<std::string> path_of(std::size_t count) {
    std::vector<std::string> nodes;
    for (std::size_t i = 1; i <= count; ++i) {
        nodes.push_back(seeded_identity(static_cast<std::uint8_t>(i)).text());
    }
    return nodes;
}

// The result is well-formed Base64, so a length other than 32 is the only thing wrong with it.
std::string text_of_bytes(std::size_t length) {
    return base64_encode(std::vector<std::uint8_t>(length, 7), Base64Alphabet::UrlSafe);
}

// The identity point: a valid encoding whose X25519 form has small order.
std::string small_order_identity() {
    std::array<std::uint8_t, 32> bytes{};
    // The encoding is y in little-endian order, so this is y = 1 with the sign bit of x clear.
    bytes[0] = 1;
    return identity_text(bytes);
}

TEST(CircuitPathHops, OneHopPerRelayLastRelayFirst) {
    // 3 and 14 are the shortest and longest paths accepted; 2 and 15 are refused in the next test.
    for (const std::size_t count : {3u, 5u, 14u}) {
        SCOPED_TRACE(count);
        const auto nodes = path_of(count);
        const auto prepared = prepare_circuit_path_hops(nodes, nullptr);
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_EQ(prepared->nodes, nodes);
        // Stays empty on this route, while prepare_sealed_path_hops fills it in.
        EXPECT_FALSE(prepared->canonical_target);
        ASSERT_EQ(prepared->hops.size(), count - 2);
        for (std::size_t i = 0; i < prepared->hops.size(); ++i) {
            const PreparedHop& hop = prepared->hops[i];
            // With five nodes, hops[0] belongs to node 3, has index 2 and leads to the target,
            // node 4; hops[2] belongs to node 1 and has index 0.
            const std::size_t relay = count - 2 - i;  // position of the hop's relay in the path
            EXPECT_EQ(hop.hop_index, relay - 1);
            EXPECT_EQ(hop.relay_key.text(), nodes[relay]);
            EXPECT_EQ(hop.next_hop, nodes[relay + 1]);
            EXPECT_FALSE(hop.encryption) << "no seed, no sealing";
        }
    }
}

TEST(CircuitPathHops, Refusals) {
    auto short_target = path_of(4);
    // As the target this text is refused under the next-hop wording; the same text in a relay's
    // place gets the relay wording and another length message.
    short_target.back() = text_of_bytes(31);
    auto bad_relay = path_of(4);
    // The first character outside the alphabet is the space at index 3, which is the position and
    // byte the expected message names.
    bad_relay[1] = "not an identity!";
    auto bad_relay_length = path_of(4);
    bad_relay_length[2] = text_of_bytes(31);
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {path_of(2), "Circuit path must contain source, relay, and target (got 2 nodes)"},
        {path_of(15), "Circuit path must contain source, relay, and target (got 15 nodes)"},
        {{}, "Circuit path must contain source, relay, and target (got 0 nodes)"},
        {short_target, "Invalid next-hop ID: Invalid encryption key length"},
        {bad_relay, "Invalid circuit relay ID: " + Base64Error{Base64Error::Kind::InvalidByte, 3, ' '}.message()},
        {bad_relay_length, "Invalid circuit relay ID: Invalid key length"},
    };
    const SecretByteString seed(std::vector<std::uint8_t>{1, 2, 3});
    for (const auto& [nodes, text] : rows) {
        SCOPED_TRACE(text);
        // The refusal must read the same with and without a seed. The cast gives both list
        // elements one type, without which the list could not be deduced.
        for (const SecretByteString* with : {static_cast<const SecretByteString*>(nullptr), &seed}) {
            const auto refused = prepare_circuit_path_hops(nodes, with);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), text);
        }
    }
}

TEST(CircuitPathHops, SeededSecretsAreTheClampedSha256OfSeedAndIndex) {
    // The zero and the 0xFF in the seed show that it is taken as raw bytes with a length, not as
    // text that ends at a zero.
    const std::vector<std::uint8_t> seed_bytes{0x5e, 0xed, 0x00, 0xff, 0x42};
    const SecretByteString seed(seed_bytes);
    const IdentityKey r1 = seeded_identity(11);
    const IdentityKey r2 = seeded_identity(12);
    const IdentityKey r3 = seeded_identity(13);
    const std::vector<std::string> nodes = {seeded_identity(10).text(), r1.text(), r2.text(), r3.text(),
                                            seeded_identity(14).text()};
    // Two preparations from one seed, to be compared hop by hop below.
    auto first = prepare_circuit_path_hops(nodes, &seed);
    auto second = prepare_circuit_path_hops(nodes, &seed);
    ASSERT_TRUE(first && second);

    // Python derives the same secrets and their public keys independently.
    std::vector<std::string> requests;
    for (std::uint16_t index = 0; index < 3; ++index) {
        // The index enters the hash as two bytes, low byte first: index 2 is 02 00.
        const std::array<std::uint8_t, 2> le{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
        requests.push_back("seeded-x25519 " + to_hex(seed_bytes) + " " + to_hex(le));
    }
    const auto answers = python_peer(requests);
    ASSERT_EQ(answers.size(), 3u);

    const IdentityKey* relays[] = {&r1, &r2, &r3};
    for (std::size_t i = 0; i < 3; ++i) {
        PreparedHop& hop = first->hops[i];
        SCOPED_TRACE(hop.hop_index);
        ASSERT_TRUE(hop.encryption && second->hops[i].encryption);
        // The answers are in index order but the hops run backwards, so the lookup goes by
        // hop_index: hops[0] has index 2 and belongs to r3.
        const std::string& answer = answers[hop.hop_index];
        const auto secret = seeded_x25519_secret(seed.span(), hop.hop_index);
        // An answer is the secret and the public key in hex with a space between. The secret is
        // computed here a second time, since the hop is asked only for its public key.
        EXPECT_EQ(to_hex(secret.span()) + " " + to_hex(hop.encryption->sender_public_key()), answer);
        EXPECT_EQ(hop.encryption->sender_public_key(), second->hops[i].encryption->sender_public_key());
        // The context seals towards the hop's own relay.
        const std::vector<std::uint8_t> layer{1, 2, 3, static_cast<std::uint8_t>(i)};
        const auto sealed = hop.encryption->seal(layer);
        ASSERT_TRUE(sealed);
        // Opening with the relay's own identity shows that the context was set up for this relay
        // and not for a neighbour.
        EXPECT_EQ(open_as_identity(*relays[hop.hop_index], *sealed).value(), layer);
    }
    // Differs from the first seed in the last byte only, 0x43 for 0x42, which must be enough to
    // change the keys.
    const SecretByteString other(std::vector<std::uint8_t>{0x5e, 0xed, 0x00, 0xff, 0x43});
    const auto reseeded = prepare_circuit_path_hops(nodes, &other);
    ASSERT_TRUE(reseeded);
    EXPECT_NE(reseeded->hops[0].encryption->sender_public_key(), first->hops[0].encryption->sender_public_key());
}

TEST(CircuitPathHops, SealedHopsFromNodeRecords) {
    const IdentityKey target = seeded_identity(30);
    std::vector<dht::NodeRecord> path;
    // Identities 20, 21 and 22: the source and two relays. The target is not among the records.
    for (std::uint8_t n = 20; n < 23; ++n) {
        path.push_back(dht::new_node_record(seeded_identity(n).text(), "0.0.0.0", 0, dht::relay_node_type, 0));
    }
    const std::string target_text = target.text();
    // Padding is tolerated when parsing but is not the canonical spelling. Both texts are named
    // variables because a parsed target refers to the caller's text and does not copy it.
    const std::string padded = target_text + "=";
    const auto canonical = parse_circuit_target_identity(target_text).value();
    const auto tolerated = parse_circuit_target_identity(padded).value();

    auto sealed = prepare_sealed_path_hops(path, canonical);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->canonical_target, std::optional<bool>(true));
    EXPECT_EQ(sealed->nodes,
              (std::vector<std::string>{path[0].identity, path[1].identity, path[2].identity, target.text()}));
    ASSERT_EQ(sealed->hops.size(), 2u);
    EXPECT_EQ(sealed->hops[0].hop_index, 1);
    EXPECT_EQ(sealed->hops[0].next_hop, target.text());
    for (PreparedHop& hop : sealed->hops) {
        ASSERT_TRUE(hop.encryption);
        const auto payload = hop.encryption->seal(std::vector<std::uint8_t>{9});
        ASSERT_TRUE(payload);
        // Hop index 0 is the relay with seed 21 and index 1 the one with seed 22, hence the sum.
        EXPECT_EQ(open_as_identity(seeded_identity(static_cast<std::uint8_t>(21 + hop.hop_index)), *payload).value(),
                  std::vector<std::uint8_t>{9});
    }
    // Fresh secrets each time.
    const auto again = prepare_sealed_path_hops(path, tolerated);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->canonical_target, std::optional<bool>(false));
    // The target is carried on as it was spelled, padding included, and not rewritten to the
    // canonical form.
    EXPECT_EQ(again->nodes.back(), padded);
    EXPECT_NE(again->hops[0].encryption->sender_public_key(), sealed->hops[0].encryption->sender_public_key());

    // 2 to 13 records; the refusal counts the target as a node.
    std::vector<dht::NodeRecord> longest(13, path[0]);
    // Thirteen records and the target make 14 nodes, the upper limit. The records are all the same
    // one, so repeated nodes are no ground for refusal.
    EXPECT_TRUE(prepare_sealed_path_hops(longest, canonical));
    longest.push_back(path[0]);
    EXPECT_EQ(prepare_sealed_path_hops(longest, canonical).error().message(),
              "Circuit path must contain source, relay, and target (got 15 nodes)");
    EXPECT_EQ(prepare_sealed_path_hops(std::span(path).first(1), canonical).error().message(),
              "Circuit path must contain source, relay, and target (got 2 nodes)");
}

TEST(CircuitPathHops, EncryptionFailureEndsThePreparation) {
    // The small-order relay is a valid identity, so only sealing towards it fails.
    auto nodes = path_of(4);
    nodes[1] = small_order_identity();
    const SecretByteString seed(std::vector<std::uint8_t>{1});
    const std::string text = "Encryption key exchange is noncontributory";
    // Without a seed nothing is sealed, so the path passes; this shows that the identity itself is
    // accepted.
    EXPECT_TRUE(prepare_circuit_path_hops(nodes, nullptr));
    EXPECT_EQ(prepare_circuit_path_hops(nodes, &seed).error().message(), text);

    std::vector<dht::NodeRecord> path;
    // Only the first three nodes become records; the fourth is the target and is passed
    // separately.
    for (std::size_t i = 0; i < 3; ++i) {
        path.push_back(dht::new_node_record(nodes[i], "0.0.0.0", 0, dht::relay_node_type, 0));
    }
    const auto target = parse_circuit_target_identity(nodes[3]).value();
    EXPECT_EQ(prepare_sealed_path_hops(path, target).error().message(), text);
}

}  // namespace
}  // namespace korvane::relay::crypto
