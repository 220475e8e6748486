// The circuit-hop envelope against a hop peer written here from the format:
// each relay opens its own layer with its identity key, checks the owner's
// signature over the hop digest and finds the node it forwards to, the next
// layer and the data meant for it. Python's `cryptography` checks the same
// signatures over digests that b3sum computes, and flatc reads the tables.
#include "relay/wire/circuit_hop_envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_hop_bfbs_generated.h"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/wire/block_proof.hpp"
#include "support/flatc_tool.hpp"
#include "support/pow_printing.hpp"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::wire {
namespace {

using crypto::testing::from_hex;
using crypto::testing::seeded_identity;
using crypto::testing::to_hex;

using Bytes = std::vector<std::uint8_t>;

// The static local is built on the first call and shared afterwards, so the embedded schema is
// loaded once for all peels.
const korvane::wire::BufferFormat& layer_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::EncryptedHopLayerBinarySchema>(
        "korvane.relay.schema.EncryptedHopLayer");
    return format;
}

// Both tables live in one binary schema, so only the root table name differs from layer_format.
const korvane::wire::BufferFormat& plaintext_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::EncryptedHopLayerBinarySchema>(
        "korvane.relay.schema.CircuitHopLayer");
    return format;
}

// What a relay learns from its layer.
struct PeeledLayer {
    // The index, ciphertext and signature are read from the outer table without a key; the fields
    // from next_hop on come from the decrypted plaintext.
    std::uint16_t hop_index = 0;
    Bytes ciphertext;
    Bytes signature;
    std::string next_hop;
    Bytes inner_layer;
    // Optional, so that a payload that was never written stays distinct from one that is present
    // but empty.
    std::optional<Bytes> hop_payload;
};

// The hop peer: opens the layer as `relay` and checks the owner's signature
// for the block. Empty on any refusal.
std::optional<PeeledLayer> peel(const crypto::IdentityKey& relay, std::span<const std::uint8_t> layer,
                                const crypto::ParsedPublicKey& owner, const crypto::Blake3Digest& block_digest) {
    const auto outer = korvane::wire::verify_root<schema::EncryptedHopLayer>(layer_format(), layer);
    if (!outer) return std::nullopt;
    PeeledLayer peeled;
    peeled.hop_index = outer->root().hop_index();
    const auto ciphertext = korvane::wire::bytes_or_empty(outer->root().encrypted_layer());
    peeled.ciphertext.assign(ciphertext.begin(), ciphertext.end());
    const auto signature = korvane::wire::bytes_or_empty(outer->root().layer_signature());
    peeled.signature.assign(signature.begin(), signature.end());
    // The layers built here carry no session id, so finding one counts as a refusal.
    if (outer->root().hop_session_id() != nullptr) return std::nullopt;
    // The digest is recomputed from the index and ciphertext as received, so a change to either
    // one, or a different block, makes the signature fail. This happens before decryption, so a
    // layer with a wrong signature is never opened.
    const auto digest = circuit_hop_digest(block_digest, peeled.hop_index, ciphertext);
    if (!crypto::verify_ed25519_signature(owner, signature, digest)) return std::nullopt;
    const auto opened = crypto::open_as_identity(relay, ciphertext);
    if (!opened) return std::nullopt;
    // The decrypted bytes are a FlatBuffer of their own and are verified again before a field is
    // read.
    const auto plain = korvane::wire::verify_root<schema::CircuitHopLayer>(plaintext_format(), *opened);
    if (!plain) return std::nullopt;
    peeled.next_hop = std::string(korvane::wire::text_or_empty(plain->root().next_hop()));
    const auto inner = korvane::wire::bytes_or_empty(plain->root().inner_layer());
    peeled.inner_layer.assign(inner.begin(), inner.end());
    if (const auto payload = korvane::wire::optional_bytes(plain->root().hop_payload())) {
        peeled.hop_payload = Bytes(payload->begin(), payload->end());
    }
    return peeled;
}

std::string b3sum(std::span<const std::uint8_t> bytes) {
    auto out = crypto::testing::run_with_input("b3sum --no-names", bytes);
    // b3sum prints 64 hex digits and a newline; the resize drops the newline so that the text can
    // be compared and passed on as it is.
    out.resize(64);
    return out;
}

// Each node gets its own seed, which keeps the keys distinct and the same on every run.
struct Path {
    crypto::IdentityKey owner = seeded_identity(81);
    std::array<crypto::IdentityKey, 3> relays{seeded_identity(82), seeded_identity(83), seeded_identity(84)};
    crypto::IdentityKey target = seeded_identity(85);

    // The order matters: the source comes first and the target last, so the relay for hop h is
    // entry h + 1 and forwards to entry h + 2.
    std::vector<std::string> texts() const {
        return {owner.text(), relays[0].text(), relays[1].text(), relays[2].text(), target.text()};
    }
};

// The route starts empty because encode_circuit_path_envelope puts the onion there. The author is
// the owner, whose key also signs the layers.
Block packet_for(const crypto::IdentityKey& owner) {
    return Block::create(0, Bytes(32, 0), pow::express(1), {}, {'h', 'i'}, owner.text());
}

TEST(CircuitHopEnvelope, EachRelayOfAThreeHopOnionOpensItsLayerAndFindsItsPayload) {
    const Path path;
    const auto nodes = path.texts();
    // One case for each relay: a payload with bytes, no payload, and a payload that is present but
    // empty.
    const std::vector<std::optional<Bytes>> payloads{Bytes{'z', 'e', 'r', 'o'}, std::nullopt, Bytes{}};
    const auto sealed = circuit::encode_circuit_path_envelope(nodes, packet_for(path.owner), path.owner, payloads);
    ASSERT_TRUE(sealed) << sealed.error();
    // Only the outermost layer is in the route; the other two are nested inside it.
    ASSERT_EQ(sealed->route.size(), 1u);
    // This block already has the onion in its route, yet the signatures made before it was put
    // there still match, because the digest leaves the route out.
    const auto block_digest = routed_block_circuit_digest(*sealed);

    std::vector<std::string> signature_checks;
    Bytes layer = sealed->route[0];
    for (std::size_t hop = 0; hop < 3; ++hop) {
        SCOPED_TRACE(hop);
        const auto peeled = peel(path.relays[hop], layer, path.owner.public_key(), block_digest);
        ASSERT_TRUE(peeled);
        EXPECT_EQ(peeled->hop_index, hop);
        // For hop 0 this is entry 2, the second relay; for hop 2 it is entry 4, the target.
        EXPECT_EQ(peeled->next_hop, nodes[hop + 2]);
        EXPECT_EQ(peeled->hop_payload, payloads[hop]);
        EXPECT_EQ(peeled->inner_layer.empty(), hop == 2) << "only the last relay's layer has no inner layer";
        // Another relay cannot open it, and the signature binds this block.
        EXPECT_FALSE(peel(path.relays[(hop + 1) % 3], layer, path.owner.public_key(), block_digest));
        auto other_block = block_digest;
        // The relay key is still the right one here, so one flipped bit shows that the signature
        // check alone refuses the layer.
        other_block[0] ^= 1;
        EXPECT_FALSE(peel(path.relays[hop], layer, path.owner.public_key(), other_block));

        // The same digest laid out by hand and hashed by b3sum; the signature
        // checked by Python.
        Bytes input(crypto::labels::kCircuitHop.begin(), crypto::labels::kCircuitHop.end());
        // The input is the label, the 32-byte block digest, the hop index as two little-endian
        // bytes and the 32-byte hash of the ciphertext. Hop 1 therefore adds the bytes 1 and 0.
        input.insert(input.end(), block_digest.begin(), block_digest.end());
        input.push_back(static_cast<std::uint8_t>(hop));
        // The high byte of the index is zero because the hops here only run from 0 to 2.
        input.push_back(0);
        const auto ciphertext_digest = from_hex(b3sum(peeled->ciphertext));
        input.insert(input.end(), ciphertext_digest.begin(), ciphertext_digest.end());
        const auto digest = b3sum(input);
        EXPECT_EQ(digest, to_hex(circuit_hop_digest(block_digest, peeled->hop_index, peeled->ciphertext)));
        // The checks are collected and sent to Python in one run after the loop, which must answer
        // "ok" once for each hop.
        signature_checks.push_back("verify " + to_hex(path.owner.public_key().bytes()) + " " +
                                   to_hex(peeled->signature) + " " + digest);
        // The next relay sees nothing but the inner layer, as it would after a real forward.
        layer = peeled->inner_layer;
    }
    EXPECT_EQ(crypto::testing::python_peer(signature_checks), (std::vector<std::string>(3, "ok")));
}

TEST(CircuitHopEnvelope, FlatcReadsTheLayersWeBuild) {
    const Path path;
    // With a single relay the outermost layer is also the innermost, so one layer shows both the
    // index 0 and the missing inner layer.
    const std::vector<std::string> nodes{path.owner.text(), path.relays[0].text(), path.target.text()};
    const std::vector<std::optional<Bytes>> payloads{Bytes{7, 8}};
    const auto sealed = circuit::encode_circuit_path_envelope(nodes, packet_for(path.owner), path.owner, payloads);
    ASSERT_TRUE(sealed) << sealed.error();
    const auto schema = test::schema_file("circuit_hop");
    const auto outer = test::flatc_decode(schema, sealed->route[0], "EncryptedHopLayer");
    EXPECT_EQ(outer["layer_signature"].size(), 64u);
    // FlatBuffers leaves out a scalar that equals its default, so a reader must take a missing
    // index as 0.
    EXPECT_FALSE(outer.contains("hop_index")) << "hop index 0 is not written";
    EXPECT_FALSE(outer.contains("hop_session_id"));

    const auto ciphertext = outer["encrypted_layer"].get<Bytes>();
    // flatc cannot decrypt, so the relay's key opens the layer first and flatc reads the plaintext
    // as a separate table.
    const auto opened = crypto::open_as_identity(path.relays[0], ciphertext);
    ASSERT_TRUE(opened);
    const auto plain = test::flatc_decode(schema, *opened, "CircuitHopLayer");
    EXPECT_EQ(plain["next_hop"], path.target.text());
    EXPECT_EQ(plain["hop_payload"], test::json_bytes(Bytes{7, 8}));
    EXPECT_FALSE(plain.contains("inner_layer"));

    // Built directly to cover the opposite case from the layer above: an inner layer is present
    // and the payload is absent.
    const auto layer = build_hop_layer("next", Bytes{1}, std::nullopt);
    const auto read = test::flatc_decode(schema, layer, "CircuitHopLayer");
    EXPECT_EQ(read["next_hop"], "next");
    EXPECT_EQ(read["inner_layer"], test::json_bytes(Bytes{1}));
    EXPECT_FALSE(read.contains("hop_payload"));
}

// Hops prepared with an encryption context (one per relay, from a seed) are
// encrypted with it; the relays open them the same way.
TEST(CircuitHopEnvelope, HopsWithAnEncryptionContextAreEncryptedWithIt) {
    const Path path;
    const auto nodes = path.texts();
    const crypto::SecretByteString seed(Bytes(32, 0x42));
    auto hops = crypto::prepare_circuit_path_hops(nodes, &seed);
    ASSERT_TRUE(hops) << hops.error().message();
    // The builder takes the digest as given, so no block is needed; peel only has to be handed the
    // same value.
    const crypto::Blake3Digest block_digest{};
    const auto layers = build_circuit_hop_envelope(hops->hops, block_digest, path.owner, {});
    ASSERT_TRUE(layers) << layers.error();
    ASSERT_EQ(layers->size(), 1u);
    Bytes layer = layers->front();
    for (std::size_t hop = 0; hop < 3; ++hop) {
        // The relay is told nothing about the seed: its identity key and the ciphertext are enough
        // to open the layer.
        const auto peeled = peel(path.relays[hop], layer, path.owner.public_key(), block_digest);
        ASSERT_TRUE(peeled) << hop;
        EXPECT_FALSE(peeled->hop_payload) << "an empty payload list gives no layer a payload";
        // The key in front is the one the seed gives this hop.
        const auto expected = crypto::x25519_public_key(crypto::seeded_x25519_secret(seed.span(), hop));
        // The comparison covers just the public key at the start of the ciphertext. The hop number
        // goes into the derivation, so each hop is compared with its own key.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), peeled->ciphertext.begin())) << hop;
        layer = peeled->inner_layer;
    }
}

TEST(CircuitHopEnvelope, RefusesAnEmptyHopListAndKeepsIndicesApart) {
    const Path path;
    const crypto::Blake3Digest digest{};
    // An empty hop list is an error and not an empty envelope, which would leave the route without
    // a layer.
    EXPECT_EQ(build_circuit_hop_envelope({}, digest, path.owner, {}).error(), "Circuit produced no relay hop");

    const Bytes ciphertext{1, 2, 3};
    // The same ciphertext at two positions must give two digests, or a layer's signature would
    // also hold at another hop.
    EXPECT_NE(circuit_hop_digest(digest, 0, ciphertext), circuit_hop_digest(digest, 1, ciphertext));
    auto other = digest;
    // The last byte is changed here, while the onion test changes the first, so both ends of the
    // block digest are seen to count.
    other[31] = 1;
    EXPECT_NE(circuit_hop_digest(digest, 0, ciphertext), circuit_hop_digest(other, 0, ciphertext));

    // Two relays with the same next hop are accepted: nothing checks the path here.
    const std::vector<std::string> nodes{path.owner.text(), path.relays[0].text(), path.relays[0].text(),
                                         path.target.text()};
    EXPECT_TRUE(circuit::encode_circuit_path_envelope(nodes, packet_for(path.owner), path.owner, {}));
    // Path errors come back unchanged.
    const std::vector<std::string> short_path{path.owner.text(), path.target.text()};
    // Two nodes leave no room for a relay; the shortest accepted path has three.
    EXPECT_EQ(circuit::encode_circuit_path_envelope(short_path, packet_for(path.owner), path.owner, {}).error(),
              "Circuit path must contain source, relay, and target (got 2 nodes)");
}

}  // namespace
}  // namespace korvane::relay::wire
