// Accepting an endpoint's answer to a circuit verification round: an
// endpoint written here signs its proof over the block it returns, and the
// answer must complete exactly the round the pool is waiting for.
#include "relay/circuit/verification_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/schema/generated/circuit_verification_generated.h"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/circuit_pool.hpp"

namespace korvane::relay::circuit {
namespace {

namespace oneshot = platform::runtime::oneshot;
using crypto::testing::seeded_identity;
using session::CircuitSetupPhase;
using session::HopSetupReceipt;
using Bytes = std::vector<std::uint8_t>;

session::Bytes32 filled(std::uint8_t n) {
    session::Bytes32 out{};
    out.fill(n);
    return out;
}

// One round as the endpoint answers it: the returned block and its proof.
struct Answer {
    crypto::IdentityKey endpoint = seeded_identity(101);
    crypto::IdentityKey signer = seeded_identity(101);
    session::Bytes32 challenge = filled(1);
    std::uint8_t phase = 0;
    std::optional<std::string> proof_endpoint;  // the request's when none
    bool with_proof = true;
    bool with_data = true;
    std::vector<HopSetupReceipt> receipts;
    std::int64_t stamp_seconds = 1;

    Bytes block() const {
        const auto request =
            session::encode_circuit_verification_request(1, challenge, "circuit-1", endpoint.text(), phase);
        const auto block = wire::Block::create(
            0, Bytes(32, 0), pow::express(1), {}, with_data ? request : Bytes{}, seeded_identity(100).text(),
            std::chrono::system_clock::time_point(std::chrono::seconds(stamp_seconds)));
        const auto finished = wire::encode_block(block).value();
        return {finished.bytes().begin(), finished.bytes().end()};
    }

    Bytes proof(const Bytes& block_bytes) const {
        const auto digest = wire::envelope_block_circuit_digest(block_bytes).value();
        const std::string request_endpoint = endpoint.text();
        const auto signed_digest =
            circuit_endpoint_proof(EndpointProofRequest{"circuit-1", request_endpoint, challenge}, digest);
        const auto signature = signer.sign(signed_digest);
        const Bytes signature_bytes(signature.begin(), signature.end());
        flatbuffers::FlatBufferBuilder b;
        b.Finish(
            schema::CreateEndpointProofDirect(b, proof_endpoint.value_or(request_endpoint).c_str(), &signature_bytes));
        const Bytes endpoint_proof(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        if (phase == 0) return endpoint_proof;
        flatbuffers::FlatBufferBuilder r;
        std::vector<flatbuffers::Offset<schema::HopSetupReceipt>> tables;
        for (const auto& receipt : receipts) {
            const Bytes id(receipt.request_id.begin(), receipt.request_id.end());
            tables.push_back(schema::CreateHopSetupReceiptDirect(r, &id, &receipt.response));
        }
        r.Finish(schema::CreateCircuitVerificationResponseDirect(r, with_proof ? &endpoint_proof : nullptr, &tables));
        return {r.GetBufferPointer(), r.GetBufferPointer() + r.GetSize()};
    }
};

// Files the round the pool waits for, as its sender would before the block
// leaves.
oneshot::Receiver<std::vector<HopSetupReceipt>> file_round(CircuitManager& manager, const Answer& answer,
                                                           const Bytes& sent_block,
                                                           CircuitSetupPhase phase = CircuitSetupPhase::None) {
    auto [sender, receiver] = oneshot::channel<std::vector<HopSetupReceipt>>();
    manager.pending_setup_responses.insert(
        answer.challenge,
        PendingSetupResponse{answer.endpoint.text(), phase, crypto::blake3_hash(sent_block), std::move(sender)});
    return std::move(receiver);
}

class Acceptance : public ::testing::Test {
protected:
    test_support::CircuitPool pool;
    CircuitManager& manager = *pool.manager;

    bool accept(const Answer& answer, const Bytes& block) {
        return accept_circuit_verification_response(manager, block, answer.proof(block));
    }
};

TEST_F(Acceptance, AnEndpointVerificationCompletesItsRoundOnce) {
    const Answer answer;
    const auto block = answer.block();
    auto receiver = file_round(manager, answer, block);
    Answer restamped = answer;
    restamped.stamp_seconds = 2;
    EXPECT_FALSE(accept(restamped, restamped.block())) << "another stamp of the block is not the block that was sent";
    EXPECT_TRUE(accept(answer, block));
    const auto handed = receiver.try_receive();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->empty());
    EXPECT_FALSE(manager.pending_setup_responses.contains(answer.challenge));
    EXPECT_FALSE(accept(answer, block)) << "a second acceptance finds nothing pending";
}

TEST_F(Acceptance, HopSetupRoundsHandOverTheReceiptsInOrder) {
    Answer answer;
    answer.phase = 1;
    answer.receipts = {HopSetupReceipt{Bytes{1, 2}, filled(9)}, HopSetupReceipt{Bytes{3}, filled(8)}};
    const auto block = answer.block();
    auto receiver = file_round(manager, answer, block, CircuitSetupPhase::Offer);
    EXPECT_TRUE(accept(answer, block));
    const auto handed = receiver.try_receive();
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, answer.receipts);
}

TEST_F(Acceptance, RefusedAnswersLeaveTheRoundForALaterOne) {
    const auto refuse = [&](const char* name, auto change, CircuitSetupPhase pending_phase) {
        Answer answer;
        answer.phase = 1;
        change(answer);
        const auto block = answer.block();
        auto receiver = file_round(manager, answer, block, pending_phase);
        EXPECT_FALSE(accept(answer, block)) << name;
        EXPECT_TRUE(manager.pending_setup_responses.contains(answer.challenge)) << name << ": the round stays";
        manager.pending_setup_responses.remove(answer.challenge);
    };
    const auto phase = CircuitSetupPhase::Offer;
    refuse(
        "phase 3", [](Answer& a) { a.phase = 3; }, static_cast<CircuitSetupPhase>(3));
    refuse(
        "no endpoint proof", [](Answer& a) { a.with_proof = false; }, phase);
    refuse(
        "seven receipts",
        [](Answer& a) {
            for (std::uint8_t i = 0; i < 7; ++i)
                a.receipts.push_back(HopSetupReceipt{Bytes{i}, filled(i)});
        },
        phase);
    refuse(
        "duplicate receipt ids",
        [](Answer& a) {
            a.receipts = {HopSetupReceipt{Bytes{1}, filled(1)}, HopSetupReceipt{Bytes{2}, filled(1)}};
        },
        phase);
    refuse(
        "endpoint differing in case",
        [](Answer& a) {
            auto text = a.endpoint.text();
            const auto letter = std::find_if(text.begin(), text.end(), [](char c) { return std::isalpha(c); });
            *letter = std::islower(*letter) ? std::toupper(*letter) : std::tolower(*letter);
            a.proof_endpoint = text;
        },
        phase);
    refuse(
        "signed by another identity", [](Answer& a) { a.signer = seeded_identity(102); }, phase);
    refuse(
        "no data in the block", [](Answer& a) { a.with_data = false; }, phase);
    refuse(
        "another phase pending", [](Answer&) {}, CircuitSetupPhase::Finish);

    // A refused answer, then the right one for the same round.
    Answer answer;
    const auto block = answer.block();
    auto receiver = file_round(manager, answer, block);
    Answer forged = answer;
    forged.signer = seeded_identity(103);
    EXPECT_FALSE(accept(forged, block));
    EXPECT_TRUE(accept(answer, block));
    EXPECT_TRUE(receiver.try_receive());
}

TEST_F(Acceptance, AnAnswerNobodyWaitsForIsRefused) {
    const Answer answer;
    EXPECT_FALSE(accept(answer, answer.block()));
    // A round whose waiter has gone still completes: the answer was right.
    const auto block = answer.block();
    { file_round(manager, answer, block); }
    EXPECT_TRUE(accept(answer, block));
}

}  // namespace
}  // namespace korvane::relay::circuit
