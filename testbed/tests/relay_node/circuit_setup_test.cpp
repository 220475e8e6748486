// Circuit set-up through two linked level-2 relays, driven by our client's
// own code: the relay's digests against the byte layouts and the client's
// functions, both hop set-up phases over the out-and-back probe route with
// the endpoint's answer accepted by the circuit pool, a session packet over
// the sessions that set-up made, and the set-up faults as the client sees
// them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/circuit/verification_response.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/config/network_config.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"
#include "relay_node/node_clients.hpp"
#include "testbed/relay_node/circuit_setup.hpp"

namespace korvane::testbed::relay_node {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace circuit = korvane::relay::circuit;
using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

RelayFaults faults(const std::function<void(RelayFaults&)>& set) {
    RelayFaults out;
    set(out);
    return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RelayNodeDigests, HopAndEndpointProofDigestsFollowTheirByteLayouts) {
    std::array<std::uint8_t, 32> block{};
    std::array<std::uint8_t, 32> challenge{};
    for (std::size_t i = 0; i < 32; ++i) {
        block[i] = static_cast<std::uint8_t>(i);
        challenge[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const Bytes ciphertext{9, 8, 7, 6, 5};
    const auto ciphertext_digest = crypto::blake3_hash(ciphertext);
    const std::array<std::uint8_t, 2> index{0x02, 0x01};  // 258
    EXPECT_EQ(signed_hop_digest(block, 258, ciphertext),
              crypto::blake3_hash(concat({text_bytes("pirvola-circuit-hop-v1"), block, index, ciphertext_digest})));
    EXPECT_EQ(signed_hop_digest(block, 258, ciphertext), wire::circuit_hop_digest(block, 258, ciphertext));

    const std::array<std::uint8_t, 8> length_9{9, 0, 0, 0, 0, 0, 0, 0};
    const std::array<std::uint8_t, 8> length_8{8, 0, 0, 0, 0, 0, 0, 0};
    const auto expected =
        crypto::blake3_hash(concat({text_bytes("pirvola-circuit-endpoint-proof-v1"), block, challenge, length_9,
                                    text_bytes("circuit-1"), length_8, text_bytes("endpoint")}));
    EXPECT_EQ(endpoint_proof_digest(block, challenge, "circuit-1", "endpoint"), expected);
    EXPECT_EQ(endpoint_proof_digest(block, challenge, "circuit-1", "endpoint"),
              circuit::circuit_endpoint_proof({"circuit-1", "endpoint", challenge}, block));
    EXPECT_NE(endpoint_proof_digest(block, challenge, "circuit-1e", "ndpoint"), expected)
        << "the lengths keep the two texts apart";
}

// Owner S on relay 1, relay 1 linked to relay 2, the circuit S, R1, R2 with
// R2 as endpoint, and the circuit pool that waits for the endpoint's answer.
struct SetupRig {
    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    std::shared_ptr<circuit::CircuitManager> manager =
        circuit::new_circuit_manager(std::make_shared<korvane::relay::config::NetworkConfig>(),
                                     platform::runtime::ManualClock::create(), runtime.handle());
    RelayNode first;
    RelayNode second;
    TestClient owner;
    std::vector<std::string> path;
    std::vector<session::SessionBindingParameters> bindings;
    std::vector<session::Bytes32> request_ids;
    session::SessionInstant now = session::SessionClock::now();

    explicit SetupRig(RelayFaults second_faults = {})
        : first(relay_options(1)), second(relay_options(2, second_faults)), owner(41, first) {
        RelayNode::link(first, second);
        EXPECT_TRUE(owner.handshake(first));
        path = {owner.identity.text(), first.identity_text(), second.identity_text()};
        for (std::uint64_t hop = 0; hop < 2; ++hop) {
            bindings.push_back(*session::hop_session_context(path, "circuit-1", 3, hop, 77));
            session::Bytes32 id{};
            id.fill(static_cast<std::uint8_t>(0x10 + hop));
            request_ids.push_back(id);
        }
    }

    const RelayNode& relay(std::size_t hop) const { return hop == 0 ? first : second; }

    struct Round {
        Bytes block;
        std::optional<std::vector<session::HopSetupReceipt>> receipts;  // once accepted
        std::size_t delivered = 0;
    };

    // One round of `phase` with one hop payload per relay; the pool's view
    // of what came back.
    Round round(std::uint8_t phase, const std::vector<std::optional<Bytes>>& payloads) {
        session::Bytes32 challenge{};
        crypto::fill_secure_random(challenge);
        const auto request =
            session::encode_circuit_verification_request(1, challenge, "circuit-1", path.back(), phase);
        auto packet = wire::Block::create(0, Bytes(32, 0), kCheap, {}, request, owner.identity.text());
        const std::vector<std::string> probe{path[0], path[1], path[2], path[1], path[0]};
        auto routed = circuit::encode_circuit_path_envelope(probe, std::move(packet), owner.identity, payloads);
        EXPECT_TRUE(routed) << routed.error();
        const auto envelope = signed_envelope_of(owner.identity, std::move(*routed), 36, std::nullopt);
        EXPECT_TRUE(envelope) << envelope.error();
        const auto view = wire::read_envelope_view(*envelope);
        Round out{{view->data.begin(), view->data.end()}, std::nullopt, 0};

        auto [sender, receiver] = platform::runtime::oneshot::channel<std::vector<session::HopSetupReceipt>>();
        manager->pending_setup_responses.insert(
            challenge, circuit::PendingSetupResponse{path.back(), static_cast<session::CircuitSetupPhase>(phase),
                                                     crypto::blake3_hash(out.block), std::move(sender)});
        const std::size_t before = owner.inbox->size();
        first.receive(owner.connection, *envelope, now);
        out.delivered = owner.inbox->size() - before;
        if (out.delivered == 0) return out;
        const auto answer = wire::read_envelope_view(owner.inbox->back());
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->cmd, 36);
        EXPECT_FALSE(answer->circuit_hop);
        EXPECT_TRUE(std::ranges::equal(answer->data, out.block)) << "the block comes back as it was sent";
        if (answer->circuit_proof &&
            circuit::accept_circuit_verification_response(*manager, answer->data, *answer->circuit_proof)) {
            if (auto handed = receiver.try_receive()) out.receipts = std::move(*handed);
        }
        return out;
    }

    std::vector<std::optional<Bytes>> requests(std::uint8_t kind, const std::vector<Bytes>& certificates = {}) const {
        std::vector<std::optional<Bytes>> out;
        for (std::size_t hop = 0; hop < 2; ++hop) {
            std::optional<std::span<const std::uint8_t>> certificate;
            if (!certificates.empty()) certificate = certificates[hop];
            out.emplace_back(session::build_hop_setup_request(kind, request_ids[hop], bindings[hop], certificate, 77));
        }
        return out;
    }

    // The hops' tokens from an offer round's receipts, in hop order.
    std::vector<std::expected<session::Bytes32, std::string>> tokens(const Round& offer) const {
        std::vector<std::expected<session::Bytes32, std::string>> out;
        for (std::size_t hop = 0; hop < 2; ++hop) {
            const auto& receipt = offer.receipts->at(hop);
            EXPECT_EQ(receipt.request_id, request_ids[hop]);
            out.push_back(session::open_hop_challenge(receipt.response, owner.identity,
                                                      relay(hop).identity().public_key(), request_ids[hop],
                                                      bindings[hop], crypto::blake3_hash(offer.block)));
        }
        return out;
    }
};

TEST(RelayNodeCircuitSetup, BothPhasesEstablishHopSessionsThatOutliveTheirOffersAndCarryASessionPacket) {
    SetupRig rig;
    const auto plain = rig.round(0, {});
    ASSERT_TRUE(plain.receipts) << "an endpoint verification is accepted by the pool";
    EXPECT_TRUE(plain.receipts->empty());

    const auto offer = rig.round(1, rig.requests(session::kHopChallengeRequest));
    ASSERT_TRUE(offer.receipts);
    ASSERT_EQ(offer.receipts->size(), 2u);
    const auto tokens = rig.tokens(offer);
    std::vector<session::InitiatedSession> initiated;
    std::vector<Bytes> certificates;
    for (std::size_t hop = 0; hop < 2; ++hop) {
        ASSERT_TRUE(tokens[hop]) << tokens[hop].error();
        auto session = session::build_session_establishment(rig.owner.identity, rig.relay(hop).identity().public_key(),
                                                            rig.bindings[hop], *tokens[hop], {7200, 0}, rig.now);
        ASSERT_TRUE(session);
        certificates.push_back(session->certificate);
        initiated.push_back(std::move(*session));
    }

    const auto finish = rig.round(2, rig.requests(session::kHopSessionEstablishment, certificates));
    ASSERT_TRUE(finish.receipts);
    ASSERT_EQ(finish.receipts->size(), 2u);
    std::vector<session::EstablishedSession> sessions;
    for (std::size_t hop = 0; hop < 2; ++hop) {
        const auto& receipt = finish.receipts->at(hop);
        EXPECT_EQ(receipt.request_id, rig.request_ids[hop]);
        auto established =
            session::verify_session_confirmation_tag(std::move(initiated[hop]), receipt.response, rig.now);
        ASSERT_TRUE(established) << established.error().message();
        EXPECT_EQ(established->record.binding.context, rig.bindings[hop].context);
        sessions.push_back(std::move(*established));
    }

    // The sessions set-up made carry a packet to a client attached to the
    // endpoint relay.
    TestClient target(42, rig.second);
    ASSERT_TRUE(target.handshake(rig.second));
    const auto inner_plain = wire::build_hop_layer(target.identity.text(), {}, std::nullopt);
    const auto seal = [&](std::size_t hop, const Bytes& plaintext) {
        const auto sealed = crypto::seal_with_session_cipher(sessions[hop].record.cipher, plaintext);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(wire::build_encrypted_layer(builder, *sealed, std::nullopt, static_cast<std::uint16_t>(hop),
                                                   sessions[hop].record.binding.session_id));
        return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    };
    const Bytes inner = seal(1, inner_plain);
    const Bytes outer = seal(0, wire::build_hop_layer(rig.second.identity_text(), inner, std::nullopt));
    auto block = wire::Block::create(0, Bytes(32, 0), kCheap, {outer}, {'h', 'i'}, rig.owner.identity.text());
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(wire::mine_block_proof(block, cancel));
    const auto encoded = wire::encode_block(block);
    const auto digest = crypto::blake3_hash(encoded->bytes());
    std::vector<session::SessionProofFields> proofs;
    const Bytes* layers[] = {&outer, &inner};
    for (std::uint16_t hop = 0; hop < 2; ++hop) {
        proofs.push_back(*session::authenticate_session_packet(
            sessions[hop].record, 0,
            session::SessionPacketContext{digest, {}, {}, crypto::blake3_hash(*layers[hop]), hop}));
    }
    session::SessionProofFields endpoint{};
    endpoint.session_id.fill(0xEE);
    proofs.push_back(endpoint);
    const auto packet =
        session::encode_session_envelope(rig.owner.identity.text(), encoded->bytes(), proofs, std::nullopt, outer);
    ASSERT_TRUE(packet);
    // A minute after the offers, whose certificates came long before: the
    // sessions live as long as a relay's session may, not as their offers.
    rig.first.receive(rig.owner.connection, packet->bytes(), rig.now + std::chrono::seconds(61));
    ASSERT_EQ(target.inbox->size(), 2u) << (rig.first.refusals().empty() ? "" : rig.first.refusals().back().detail);
    const auto delivered = session::decode_session_envelope(target.inbox->back());
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_TRUE(std::ranges::equal((*delivered)->block.data(), std::string_view("hi")));
}

TEST(RelayNodeCircuitSetup, ReceiptFaultsAreRefusedByThePool) {
    struct Row {
        const char* name;
        ReceiptFault fault;
    };
    for (const Row& row : {Row{"dropped", ReceiptFault::Drop}, Row{"duplicated", ReceiptFault::Duplicate},
                           Row{"added", ReceiptFault::Add}}) {
        SCOPED_TRACE(row.name);
        SetupRig rig(faults([&](RelayFaults& f) { f.receipt = row.fault; }));
        const auto offer = rig.round(1, rig.requests(session::kHopChallengeRequest));
        EXPECT_EQ(offer.delivered, 1u);
        if (row.fault == ReceiptFault::Duplicate) {
            EXPECT_FALSE(offer.receipts) << "two receipts of one request are refused";
        } else {
            ASSERT_TRUE(offer.receipts);
            EXPECT_EQ(offer.receipts->size(), row.fault == ReceiptFault::Drop ? 1u : 3u);
        }
    }
}

TEST(RelayNodeCircuitSetup, ATamperedChallengeFailsItsSignatureAndRoundsCanBeWithheldOrHeld) {
    {
        SetupRig rig(faults([&](RelayFaults& f) { f.tamper_challenge = true; }));
        const auto offer = rig.round(1, rig.requests(session::kHopChallengeRequest));
        ASSERT_TRUE(offer.receipts);
        const auto tokens = rig.tokens(offer);
        EXPECT_TRUE(tokens[0]);
        ASSERT_FALSE(tokens[1]);
        EXPECT_EQ(tokens[1].error(), "Signature verification failed");
    }
    {
        SetupRig rig(faults([&](RelayFaults& f) { f.round = RoundFault::Withhold; }));
        EXPECT_EQ(rig.round(0, {}).delivered, 0u);
        EXPECT_EQ(rig.second.refusals().back().kind, RefusalKind::Fault);
    }
    {
        SetupRig rig(faults([&](RelayFaults& f) { f.round = RoundFault::Hold; }));
        EXPECT_EQ(rig.round(0, {}).delivered, 0u);
        EXPECT_EQ(rig.second.held_rounds(), 1u);
        const std::size_t before = rig.owner.inbox->size();
        EXPECT_EQ(rig.second.release_held_rounds(), 1u);
        EXPECT_EQ(rig.owner.inbox->size(), before + 1);
    }
}

TEST(RelayNodeCircuitSetup, ALayerSignedForAnotherBlockIsRefused) {
    SetupRig rig;
    session::Bytes32 challenge{};
    const auto request = session::encode_circuit_verification_request(1, challenge, "circuit-1", rig.path.back(), 0);
    auto packet = wire::Block::create(0, Bytes(32, 0), kCheap, {}, request, rig.owner.identity.text());
    auto other = packet;
    other.data.push_back(0);  // the layers are signed over this block instead
    const std::vector<std::string> probe{rig.path[0], rig.path[1], rig.path[2], rig.path[1], rig.path[0]};
    auto routed = circuit::encode_circuit_path_envelope(probe, std::move(other), rig.owner.identity, {});
    ASSERT_TRUE(routed);
    packet.route = routed->route;
    const auto envelope = signed_envelope_of(rig.owner.identity, std::move(packet), 36, std::nullopt);
    rig.first.receive(rig.owner.connection, *envelope, rig.now);
    ASSERT_FALSE(rig.first.refusals().empty());
    EXPECT_EQ(rig.first.refusals().back().kind, RefusalKind::HopLayer);
    EXPECT_EQ(rig.first.refusals().back().detail, "layer signature does not verify");
}

}  // namespace
}  // namespace korvane::testbed::relay_node
