#include "relay/circuit/verification_response.hpp"

#include <algorithm>
#include <optional>

#include "relay/circuit/verification_store.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/schema/generated/circuit_verification_bfbs_generated.h"
#include "relay/schema/generated/circuit_verification_generated.h"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::circuit {

namespace {

using session::CircuitSetupPhase;

const korvane::wire::BufferFormat& endpoint_proof_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::CircuitVerificationRequestBinarySchema>(
        "korvane.relay.schema.EndpointProof");
    return format;
}

bool matches(const PendingSetupResponse& pending, const session::CircuitVerificationRequest& request,
             const crypto::Blake3Digest& block_bytes_digest) {
    return pending.endpoint == request.endpoint && pending.setup_phase == request.setup_phase &&
           pending.sent_block_digest == block_bytes_digest;
}

}  // namespace

bool accept_circuit_verification_response(CircuitManager& manager, std::span<const std::uint8_t> block_bytes,
                                          std::span<const std::uint8_t> circuit_proof) {
    const auto block = wire::parse_block_view(block_bytes);
    if (!block || block->data().empty()) return false;
    const auto request = session::read_circuit_verification_request(block->data());
    if (!request) return false;

    std::span<const std::uint8_t> proof_bytes;
    std::optional<session::CircuitVerificationResponse> response;
    switch (request->setup_phase) {
        case CircuitSetupPhase::None: proof_bytes = circuit_proof; break;
        case CircuitSetupPhase::Offer:
        case CircuitSetupPhase::Finish: {
            auto read = session::read_circuit_verification_response(circuit_proof);
            if (!read || !read->endpoint_proof) return false;
            proof_bytes = *read->endpoint_proof;
            response = std::move(*read);
            break;
        }
        default: return false;
    }

    const auto proof = korvane::wire::verify_root_at<schema::EndpointProof>(endpoint_proof_format(), proof_bytes,
                                                                            korvane::wire::kVerifyBaseAlignment);
    if (!proof) return false;
    const auto endpoint = korvane::wire::text_or_empty(proof->root().endpoint());
    const auto signature = korvane::wire::bytes_or_empty(proof->root().signature());
    if (endpoint != request->endpoint || signature.size() != crypto::kEd25519SignatureSize) return false;
    const auto endpoint_key = crypto::parse_identity_public_key(endpoint);
    if (!endpoint_key) return false;
    const auto block_digest = wire::envelope_block_circuit_digest(block_bytes);
    if (!block_digest) return false;
    const auto proof_digest = circuit_endpoint_proof(
        EndpointProofRequest{request->circuit_id, request->endpoint, request->challenge}, *block_digest);
    if (!crypto::verify_ed25519_signature(*endpoint_key, signature, proof_digest)) return false;

    const auto sent_digest = crypto::blake3_hash(block_bytes);
    auto pending = manager.pending_setup_responses.remove_if(
        request->challenge, [&](const PendingSetupResponse& entry) { return matches(entry, *request, sent_digest); });
    if (!pending) return false;
    std::vector<session::HopSetupReceipt> receipts;
    if (response) receipts = std::move(response->receipts);
    // A round that stopped waiting has nothing to take the receipts; the
    // answer was still the one it expected.
    (void)std::move(pending->waiter).send(std::move(receipts));
    return true;
}

}  // namespace korvane::relay::circuit
