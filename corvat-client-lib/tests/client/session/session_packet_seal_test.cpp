// Sealing session packets: what the owner seals crosses the testbed's relay
// (which checks and peels the hop layer) and opens at the peer under its
// end of the session; the last sequence number; and the refusals, each
// before any sequence number is consumed unless the row says otherwise.
#include "corvat/client/session/session_packet_seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "relay/crypto/sealed_payload.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/session_circuit.hpp"

namespace korvane::corvat::client {
namespace {

using namespace std::chrono_literals;
using test::SessionCircuit;
using Bytes = std::vector<std::uint8_t>;

Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return payload;
}

TEST(SessionPacketSeal, WhatTheOwnerSealsCrossesTheRelayAndOpensAtThePeer) {
    SessionCircuit circuit;
    for (const std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{65'536}}) {
        SCOPED_TRACE(size);
        const Bytes payload = payload_of(size);
        auto outcome = seal_session_packet(circuit.request(payload));
        ASSERT_TRUE(outcome.is<SealOutcome::Sealed>()) << debug_form(outcome);
        const auto sealed = std::get<SealOutcome::Sealed>(outcome.kind).envelope.bytes();
        const auto received = circuit.deliver(sealed);
        ASSERT_TRUE(received) << (circuit.relay.refusals().empty() ? "nothing reached the peer"
                                                                   : circuit.relay.refusals().back().detail);
        EXPECT_EQ(circuit.open(*received), payload);
    }
    EXPECT_EQ(circuit.relay.forwarded_session_packets(), 3u);
    EXPECT_EQ(circuit.sending->counter(), 3u);
    EXPECT_EQ(circuit.hops->sessions[0]->counter(), 3u);
}

// The seal builds in storage its thread keeps from packet to packet: a
// short packet after a long one carries none of the long one's bytes, the
// long one's envelope (owned by its holder) is untouched by the next seal,
// each envelope is byte for byte what the owned encoders make of the
// fields it carries, and the signed timestamp the seal hands on beside it
// is the one in its block.
TEST(SessionPacketSeal, ASealAfterALongerOneCarriesOnlyItsOwnBytes) {
    SessionCircuit circuit;
    const Bytes long_payload = payload_of(65'536);
    const Bytes short_payload(5, 0xA5);
    auto first = seal_session_packet(circuit.request(long_payload));
    ASSERT_TRUE(first.is<SealOutcome::Sealed>()) << debug_form(first);
    const auto& first_sealed = std::get<SealOutcome::Sealed>(first.kind);
    const auto& first_envelope = first_sealed.envelope;
    const Bytes first_copy(first_envelope.bytes().begin(), first_envelope.bytes().end());
    auto second = seal_session_packet(circuit.request(short_payload));
    ASSERT_TRUE(second.is<SealOutcome::Sealed>()) << debug_form(second);
    const auto& second_sealed = std::get<SealOutcome::Sealed>(second.kind);
    const auto& second_envelope = second_sealed.envelope;
    EXPECT_TRUE(std::ranges::equal(first_envelope.bytes(), first_copy)) << "the next seal changed a sealed envelope";

    const struct {
        std::span<const std::uint8_t> envelope;
        std::int64_t signed_timestamp;
        const Bytes& payload;
    } packets[] = {{first_envelope.bytes(), first_sealed.signed_timestamp, long_payload},
                   {second_envelope.bytes(), second_sealed.signed_timestamp, short_payload}};
    for (const auto& packet : packets) {
        SCOPED_TRACE(packet.payload.size());
        const auto decoded = relay::session::decode_session_envelope(packet.envelope);
        ASSERT_TRUE(decoded && *decoded);
        const relay::session::SessionEnvelope& envelope = **decoded;
        const auto block_bytes = envelope.block.bytes();
        EXPECT_EQ(envelope.block.data().size(), packet.payload.size() + relay::crypto::kSealedOverhead);
        EXPECT_EQ(envelope.block.timestamp(), packet.signed_timestamp);

        const auto owned = relay::wire::Block::from_bytes(block_bytes);
        ASSERT_TRUE(owned) << owned.error();
        const auto reencoded_block = relay::wire::encode_block(*owned);
        ASSERT_TRUE(reencoded_block);
        EXPECT_TRUE(std::ranges::equal(reencoded_block->bytes(), block_bytes));
        std::vector<relay::session::SessionProofFields> proofs;
        for (const auto* proof : *envelope.proofs)
            proofs.push_back(relay::session::read_session_proof(*proof).value());
        const auto reencoded = relay::session::encode_session_envelope(envelope.owner, block_bytes, proofs,
                                                                       envelope.target, envelope.circuit_hop);
        ASSERT_TRUE(reencoded);
        EXPECT_TRUE(std::ranges::equal(reencoded->bytes(), packet.envelope));

        const auto received = circuit.deliver(packet.envelope);
        ASSERT_TRUE(received) << (circuit.relay.refusals().empty() ? "nothing reached the peer"
                                                                   : circuit.relay.refusals().back().detail);
        EXPECT_EQ(circuit.open(*received), packet.payload);
    }
}

TEST(SessionPacketSeal, TheLastSequenceNumberSealsOnceMore) {
    SessionCircuit circuit(4'194'303);
    auto last = seal_session_packet(circuit.request(payload_of(64)));
    ASSERT_TRUE(last.is<SealOutcome::Sealed>()) << debug_form(last);
    const auto received = circuit.deliver(std::get<SealOutcome::Sealed>(last.kind).envelope.bytes());
    ASSERT_TRUE(received);
    EXPECT_EQ(circuit.open(*received), payload_of(64));
    const auto proof = relay::session::endpoint_proof(**relay::session::decode_session_envelope(*received));
    EXPECT_EQ(proof->sequence, 4'194'303u);

    const auto exhausted = seal_session_packet(circuit.request(payload_of(64)));
    ASSERT_TRUE(exhausted.is<SealOutcome::SessionFailed>()) << debug_form(exhausted);
    EXPECT_EQ(std::get<SealOutcome::SessionFailed>(exhausted.kind).error.message(), "Session sequence is exhausted");
    EXPECT_EQ(circuit.hops->sessions[0]->counter(), 1u) << "no layer is built for a refused payload";
}

// What a row may change of the request before the seal: the sender and the
// target it names.
struct RequestParts {
    const relay::crypto::IdentityKey* sender;
    std::string target;
};

struct RefusalRow {
    const char* name;
    std::function<void(SessionCircuit&, RequestParts&)> change;
    std::string expected;  // the outcome's debug form
    std::uint64_t numbers_taken;
};

void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name;
}

class SessionPacketSealRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(SessionPacketSealRefusals, AreReportedInTheirOrder) {
    const RefusalRow& row = GetParam();
    SessionCircuit circuit;
    const Bytes payload = payload_of(100);
    RequestParts parts{&circuit.owner.identity, circuit.peer_text};
    row.change(circuit, parts);
    const auto outcome = seal_session_packet(
        SealRequest{*circuit.sending, *parts.sender, circuit.slot, parts.target, payload, *circuit.clock});
    EXPECT_EQ(debug_form(outcome), row.expected);
    EXPECT_EQ(circuit.sending->counter(), row.numbers_taken);
    EXPECT_EQ(circuit.hops->sessions[0]->counter(), 0u);
}

const RefusalRow kRefusals[] = {
    {"AnotherSender", [](SessionCircuit& c, RequestParts& r) { r.sender = &c.peer.identity; }, "SessionOwnerChanged",
     0},
    {"AnotherSenderOfARetiredSession",
     [](SessionCircuit& c, RequestParts& r) {
         r.sender = &c.peer.identity;
         ASSERT_TRUE(c.sending->replay_window().retire_replay_window());
     },
     "SessionOwnerChanged", 0},
    {"ARetiredSession",
     [](SessionCircuit& c, RequestParts&) { ASSERT_TRUE(c.sending->replay_window().retire_replay_window()); },
     "SessionRetired", 0},
    {"ATargetOneCharacterLonger", [](SessionCircuit&, RequestParts& r) { r.target += 'A'; }, "RecipientMismatch", 0},
    {"AnotherTarget", [](SessionCircuit& c, RequestParts& r) { r.target = c.owner.identity.text(); },
     "RecipientMismatch", 0},
    {"AnExpiredSession", [](SessionCircuit& c, RequestParts&) { c.clock->advance(600s); },
     "SessionFailed(\"Session has expired\")", 0},
    // The payload is sealed before the circuit is found retired: the
    // number it took stays taken.
    {"ARetiredCircuit", [](SessionCircuit& c, RequestParts&) { c.hops->active = false; },
     "EnvelopeBuildFailed(\"Circuit sessions are retired\")", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, SessionPacketSealRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::corvat::client
