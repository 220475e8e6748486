// Session packets over a circuit with real hop sessions, set up under each
// hop's own context. A recipient written here from the formats, holding each
// hop's accepted session, peels the packet relay by relay: it finds its
// layer by session id, checks the hop's proof of the mined block and opens
// its layer.
#include "relay/circuit/session_packet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/schema/generated/circuit_hop_bfbs_generated.h"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/session/circuit_verification.hpp"
#include "relay/wire/block_proof.hpp"
#include "support/circuit_pool.hpp"
#include "support/flatc_tool.hpp"
#include "support/hop_sessions.hpp"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using crypto::testing::seeded_identity;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCircuitWord = 7;

template <typename Table>
const korvane::wire::BufferFormat& hop_format(const char* name) {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::EncryptedHopLayerBinarySchema>(name);
    return format;
}

// One relay's end of its hop session.
struct RelayEnd {
    crypto::IdentityKey identity;
    session::AcceptedSession accepted;
};

// A usable circuit from `owner` through `relays` to a target attached to the
// last relay, with one hop session per relay established under the hop's
// context, as a verification would have stored them.
struct SessionCircuit {
    explicit SessionCircuit(std::size_t relay_count, std::uint64_t first_counter = 0) {
        std::vector<std::string> texts{owner.text()};
        for (std::size_t i = 0; i < relay_count; ++i)
            texts.push_back(seeded_identity(static_cast<std::uint8_t>(120 + i)).text());
        std::vector<dht::NodeRecord> path{test_support::client_node(texts[0])};
        for (std::size_t i = 1; i < texts.size(); ++i)
            path.push_back(test_support::relay_node(texts[i]));
        id = register_circuit(*pool.manager, path, RegistrationMode::planned).value();
        EXPECT_TRUE(build_identity_difficulty_policy(*pool.manager, texts[1], pow::express(1), 1024));
        {
            std::unique_lock graph(pool.manager->route_graph_lock);
            routing::route_graph_add_node(pool.manager->route_graph, test_support::relay_node(texts.back()));
            routing::route_graph_add_node(pool.manager->route_graph, test_support::client_node(target.text()));
            routing::route_graph_add_edge(pool.manager->route_graph, texts.back(), target.text(), 1'000'000, 10);
        }
        const auto now = pool.manager->clock->now();
        std::vector<std::shared_ptr<HopSession>> sessions;
        for (std::size_t i = 0; i < relay_count; ++i) {
            const auto relay = seeded_identity(static_cast<std::uint8_t>(120 + i));
            const auto binding = session::hop_session_context(texts, id, 0, i, kCircuitWord).value();
            session::Bytes32 challenge{};
            challenge.fill(static_cast<std::uint8_t>(i + 1));
            auto initiated =
                session::build_session_establishment(owner, relay.public_key(), binding, challenge, {7200, 0}, now);
            const session::PendingSessionEstablishment pending{
                now + 30s,      owner.public_key().bytes(), relay.public_key().bytes(), challenge, binding.role,
                binding.context};
            auto accepted = session::read_session_certificate(pending, relay, initiated.value().certificate, now);
            auto established = session::verify_session_confirmation_tag(std::move(*initiated),
                                                                        accepted.value().recipient_confirmation, now);
            established.value().next_sequence = first_counter;
            sessions.push_back(std::make_shared<HopSession>(std::move(*established)));
            relays.push_back(RelayEnd{relay, std::move(*accepted)});
        }
        set = test_support::store_session_set(*pool.manager, id, std::move(sessions));
    }

    CircuitSendSlot slot() {
        auto slot = select_circuit_send_slot(*pool.manager, id, target.text(), pow::express(1));
        EXPECT_TRUE(slot) << "no send slot: " << to_string(slot.error());
        return std::move(slot.value());
    }

    std::expected<EncodedWireEnvelope, std::string> encode(CircuitSendSlot& slot, Bytes payload) {
        return encode_wire_envelope(slot, std::move(payload), owner, pool.manager->clock->now());
    }

    std::expected<EnvelopeBlock, std::string> mine(EncodedWireEnvelope encoded) {
        auto done = pool.runtime.block_on(encode_envelope_block(std::move(encoded)));
        EXPECT_TRUE(done) << "the encoding task did not finish";
        return std::move(done.value());
    }

    test_support::CircuitPool pool;
    crypto::IdentityKey owner = seeded_identity(111);
    crypto::IdentityKey target = seeded_identity(112);
    CircuitId id;
    std::vector<RelayEnd> relays;
    std::shared_ptr<CircuitSessionSet> set;
};

// What each relay finds in the packet, in path order.
struct Peeled {
    std::string next_hop;
    bool has_inner = false;
    std::uint64_t sequence = 0;
};

// The recipient: peels the mined block's onion with each relay's accepted
// session, checking each hop's proof first. Fails the test on any refusal.
std::vector<Peeled> peel_all(const SessionCircuit& circuit, const EnvelopeBlock& mined,
                             platform::runtime::Instant now) {
    const auto block = wire::parse_block_view(mined.block);
    EXPECT_TRUE(block) << "the mined block does not read";
    if (!block || block->route_count() != 1) return {};
    EXPECT_EQ(mined.digest, crypto::blake3_hash(mined.block));
    EXPECT_TRUE(wire::block_has_valid_proof(*block));
    Bytes layer(block->route_entry(0).begin(), block->route_entry(0).end());
    std::vector<Peeled> out;
    for (std::size_t i = 0; i < circuit.relays.size(); ++i) {
        const auto& relay = circuit.relays[i];
        const auto outer = korvane::wire::verify_root<schema::EncryptedHopLayer>(
            hop_format<schema::EncryptedHopLayer>("korvane.relay.schema.EncryptedHopLayer"), layer);
        EXPECT_TRUE(outer) << i;
        if (!outer) return out;
        const auto session_id = korvane::wire::bytes_or_empty(outer->root().hop_session_id());
        EXPECT_TRUE(std::ranges::equal(session_id, relay.accepted.record.binding.session_id)) << i;
        EXPECT_EQ(outer->root().hop_index(), i);
        EXPECT_EQ(outer->root().layer_signature(), nullptr);
        const auto& proof = mined.proofs.at(i);
        const session::SessionPacketContext context{.a = mined.digest,
                                                    .b = std::nullopt,
                                                    .c = std::nullopt,
                                                    .d = crypto::blake3_hash(layer),
                                                    .e = static_cast<std::uint16_t>(i)};
        const auto sequence = session::verify_session_packet(relay.accepted, proof, context, now);
        EXPECT_TRUE(sequence) << i << ": " << sequence.error().message();
        const auto opened = crypto::open_with_session_cipher(
            relay.accepted.record.cipher, korvane::wire::bytes_or_empty(outer->root().encrypted_layer()));
        EXPECT_TRUE(opened) << i;
        if (!sequence || !opened) return out;
        const auto plain = korvane::wire::verify_root<schema::CircuitHopLayer>(
            hop_format<schema::CircuitHopLayer>("korvane.relay.schema.CircuitHopLayer"), *opened);
        EXPECT_TRUE(plain) << i;
        if (!plain) return out;
        const auto inner = korvane::wire::bytes_or_empty(plain->root().inner_layer());
        out.push_back(
            Peeled{std::string(korvane::wire::text_or_empty(plain->root().next_hop())), !inner.empty(), *sequence});
        layer.assign(inner.begin(), inner.end());
    }
    return out;
}

TEST(SessionPacket, EveryRelayVerifiesItsProofAndOpensItsLayer) {
    SessionCircuit circuit(3);
    auto slot = circuit.slot();
    const Bytes payload(1200, 0x5A);
    auto encoded = circuit.encode(slot, payload);
    ASSERT_TRUE(encoded) << encoded.error();
    ASSERT_EQ(encoded->proofs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(encoded->proofs[i].hop_index, i) << "records run relay 1 to relay 3";
        EXPECT_EQ(encoded->proofs[i].session, circuit.set->sessions[i]);
        EXPECT_EQ(encoded->proofs[i].counter, 0u);
    }
    EXPECT_EQ(encoded->packet.data, payload);
    EXPECT_EQ(encoded->packet.pub_key, circuit.owner.text());
    ASSERT_EQ(encoded->packet.route.size(), 1u);
    const auto outer = test::flatc_decode(test::schema_file("circuit_hop"), encoded->packet.route[0],
                                          "korvane.relay.schema.EncryptedHopLayer");
    EXPECT_EQ(outer["hop_session_id"], test::json_bytes(circuit.relays[0].accepted.record.binding.session_id));
    EXPECT_FALSE(outer.contains("layer_signature")) << "session layers are proved, not signed";

    const auto mined = circuit.mine(std::move(*encoded));
    ASSERT_TRUE(mined) << mined.error();
    const auto peeled = peel_all(circuit, *mined, circuit.pool.manager->clock->now());
    ASSERT_EQ(peeled.size(), 3u);
    EXPECT_EQ(peeled[0].next_hop, circuit.relays[1].identity.text());
    EXPECT_EQ(peeled[1].next_hop, circuit.relays[2].identity.text());
    EXPECT_EQ(peeled[2].next_hop, circuit.target.text()) << "the last relay's layer names the target";
    EXPECT_TRUE(peeled[0].has_inner && peeled[1].has_inner);
    EXPECT_FALSE(peeled[2].has_inner);

    // The next packet takes the next counter value at every hop.
    auto second = circuit.encode(slot, payload);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->proofs[2].counter, 1u);
}

TEST(SessionPacket, ALastCounterValueIsUsedOnceThenTheSessionIsExhausted) {
    SessionCircuit circuit(1, 4'194'303);
    auto slot = circuit.slot();
    auto encoded = circuit.encode(slot, Bytes{1});
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->proofs[0].counter, 4'194'303u);
    const auto mined = circuit.mine(std::move(*encoded));
    ASSERT_TRUE(mined) << mined.error();
    const auto peeled = peel_all(circuit, *mined, circuit.pool.manager->clock->now());
    ASSERT_EQ(peeled.size(), 1u);
    EXPECT_EQ(peeled[0].sequence, 4'194'303u);
    EXPECT_EQ(circuit.encode(slot, Bytes{1}).error(), "Session sequence is exhausted");
}

TEST(SessionPacket, TheSlotKeepsTheDifficultyOfItsFirstPayloadSize) {
    SessionCircuit circuit(1);
    auto slot = circuit.slot();
    const auto n_bits = [&](std::size_t size) {
        return circuit.encode(slot, Bytes(size, 1)).value().packet.difficulty.n_bits;
    };
    EXPECT_EQ(n_bits(100), 1) << "one work quantum";
    EXPECT_EQ(n_bits(5000), 4) << "five quanta: 2 x 5 rounded up to a power of two";
    ASSERT_NE(slot.scaled_difficulty.get(), nullptr);
    EXPECT_EQ(slot.scaled_difficulty.get()->payload_size, 100u) << "another size leaves the cache alone";
    EXPECT_EQ(slot.scaled_difficulty.get()->difficulty.n_bits, 1);
    EXPECT_EQ(n_bits(100), 1);
    // A moved slot keeps the cache (the moved-from one is left empty).
    CircuitSendSlot moved = std::move(slot);
    ASSERT_NE(moved.scaled_difficulty.get(), nullptr);
    EXPECT_EQ(moved.scaled_difficulty.get()->payload_size, 100u);
    EXPECT_EQ(slot.scaled_difficulty.get(), nullptr);
    EXPECT_EQ(circuit.encode(moved, Bytes(100, 1)).value().packet.difficulty.n_bits, 1);
}

// Sends racing over one slot: exactly one fill wins, and a reader that
// finds a value (a loser may find none while the winner fills) finds the
// winner's whole.
TEST(SessionPacket, OneFillOfTheSlotsDifficultyCellWinsARace) {
    for (int round = 0; round < 50; ++round) {
        ScaledDifficultyCell cell;
        std::atomic<int> winners{0};
        std::atomic<std::uint8_t> winner{0};
        std::atomic<bool> torn{false};
        std::vector<std::thread> threads;
        for (std::uint8_t n = 1; n <= 4; ++n) {
            threads.emplace_back([&, n] {
                if (cell.fill(ScaledDifficulty{n * 100u, pow::express(n)})) {
                    winners.fetch_add(1);
                    winner = n;
                }
                const ScaledDifficulty* seen = cell.get();
                if (seen != nullptr && seen->payload_size != seen->difficulty.n_bits * 100u) torn = true;
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_FALSE(torn.load());
        ASSERT_NE(cell.get(), nullptr);
        EXPECT_EQ(cell.get()->difficulty.n_bits, winner.load());
        EXPECT_FALSE(cell.fill(ScaledDifficulty{7, pow::express(7)})) << "a later fill is refused";
        EXPECT_EQ(cell.get()->payload_size, winner.load() * 100u);
    }
}

TEST(SessionPacket, RefusesRetiredForeignAndExpiredSessions) {
    SessionCircuit circuit(2);
    auto slot = circuit.slot();
    const auto other_owner = seeded_identity(113);
    EXPECT_EQ(encode_wire_envelope(slot, Bytes{1}, other_owner, circuit.pool.manager->clock->now()).error(),
              "Route session owner does not match block author");
    EXPECT_EQ(encode_wire_envelope(slot, Bytes{1}, circuit.owner, circuit.set->sessions[0]->expiry()).error(),
              "Session has expired");
    // The expiry is checked before the hop takes a counter value.
    EXPECT_EQ(circuit.set->sessions[1]->counter(), 0u);
    reset_circuit_session(*circuit.pool.manager, circuit.id);
    EXPECT_EQ(circuit.encode(slot, Bytes{1}).error(), "Circuit sessions are retired");
}

TEST(SessionPacket, AResetDuringMiningInvalidatesTheMinedBlock) {
    SessionCircuit circuit(2);
    auto slot = circuit.slot();
    auto encoded = circuit.encode(slot, Bytes(64, 3));
    ASSERT_TRUE(encoded) << encoded.error();
    auto* manager = circuit.pool.manager.get();
    const auto outcome = circuit.pool.runtime.block_on(
        [](CircuitManager* manager, CircuitId id,
           EncodedWireEnvelope encoded) -> platform::runtime::Task<std::expected<EnvelopeBlock, std::string>> {
            auto mining = platform::runtime::spawn(encode_envelope_block(std::move(encoded)));
            reset_circuit_session(*manager, id);
            auto done = co_await mining.join();
            co_return std::move(done.value());
        }(manager, circuit.id, std::move(*encoded)));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), "Circuit sessions were invalidated during mining");
}

// The size bound, with hop sessions standing in by count: it reads only the
// path's identity lengths, the target's and the number of hops.
CircuitSendSlot bound_slot(std::size_t relays) {
    CircuitSendSlot slot;
    slot.target = std::string(43, 't');
    slot.sessions = std::make_shared<CircuitSessionSet>();
    slot.sessions->path.push_back(test_support::client_node(std::string(43, 'o')));
    for (std::size_t i = 0; i < relays; ++i) {
        slot.sessions->path.push_back(test_support::relay_node(std::string(43, static_cast<char>('a' + i))));
        slot.sessions->sessions.push_back(nullptr);
    }
    return slot;
}

TEST(SessionEnvelopeBound, Rows) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* name;
        std::size_t relays;
        std::uint64_t payload;
        std::uint64_t owner_text;
        std::string bound;  // the byte count, or the refusal's text
    };
    const std::vector<Row> rows{
        // L = 135, H = 208, block = 1,283, packet = 1,589, onion = 1,492.
        {"one relay", 1, 1000, 43, "2055"},
        // 135 + (a + 60) + 43 + 45 = 1,048,576
        {"block of exactly 1 MiB", 1, 1'048'293, 43, "1049348"},
        {"block one byte over", 1, 1'048'294, 43, "session block raw payload exceeds the block size limit"},
        {"12 relays, a full block", 12, 1'046'808, 43, "session packet raw payload exceeds the receive limit"},
        {"12 relays", 12, 1000, 43, "7775"},
        {"13 relays", 13, 1000, 43, "Session envelope has an invalid proof count: 14"},
        {"no hops", 0, 1000, 43, "session route has no active hops"},
        {"ciphertext overflow", 1, max - 59, 43, "session ciphertext size bound overflow"},
        {"block overflow", 1, max - 60, 43, "session block raw size overflow"},
        {"owner text overflow", 1, 1000, max, "session block raw size overflow"},
    };
    for (const auto& row : rows) {
        const auto bound = build_session_envelope(bound_slot(row.relays), row.payload, row.owner_text);
        EXPECT_EQ(bound ? std::to_string(*bound) : bound.error().message(), row.bound) << row.name;
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
