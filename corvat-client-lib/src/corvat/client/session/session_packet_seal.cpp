#include "corvat/client/session/session_packet_seal.hpp"

#include <array>
#include <expected>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/pow/proof.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client {

namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace metrics = relay::metrics;
namespace session = relay::session;
namespace wire = relay::wire;
namespace logging = platform::logging;

namespace {

// A mined block kept as built: the envelope borrows its bytes.
struct MinedBlock {
    korvane::wire::FinishedBuffer block;
    crypto::Blake3Digest digest{};
    // First hop first.
    std::vector<session::SessionProofFields> proofs;
};

// The layers over the slot's hop sessions around `sealed`, mined here and
// proved to every hop: the blocking job is the proof-of-work job itself.
std::expected<MinedBlock, std::string> envelope_block(circuit::CircuitSendSlot& slot, std::vector<std::uint8_t> sealed,
                                                      const crypto::IdentityKey& sender, platform::runtime::Instant now,
                                                      const std::atomic<bool>& cancel) {
    auto encoded = circuit::encode_wire_envelope(slot, std::move(sealed), sender, now);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (auto mined = wire::mine_block_proof(encoded->packet, cancel); !mined) {
        return std::unexpected(relay::pow::message(mined.error()));
    }
    auto finished = wire::encode_block(encoded->packet);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The seal checks the block once, as the session route it is sent on.
    const auto bytes = finished->bytes();
    if (!encoded->sessions->active.load(std::memory_order_acquire)) {
        return std::unexpected(std::string("Circuit sessions were invalidated during mining"));
    }
    const crypto::Blake3Digest digest = crypto::blake3_hash(bytes);
    auto proofs = circuit::hop_session_proofs(encoded->proofs, digest);
    if (!proofs) return std::unexpected(std::move(proofs.error()));
    return MinedBlock{std::move(*finished), digest, std::move(*proofs)};
}

void trace_envelope_built(const crypto::Blake3Digest& block_digest, std::span<const std::uint8_t> payload) {
    if (!metrics::packet_trace_enabled()) return;
    const auto sampled = metrics::sample_packet_trace_digest(block_digest);
    if (!sampled) return;
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    KLOG_TRACE(metrics::packet_path_target, "", logging::field("trace_sequence", record->trace_sequence),
               logging::field("trace_us", record->trace_us), logging::field("stage", "endpoint_envelope_built"),
               logging::field("batch_digest", metrics::packet_digest_hex(crypto::blake3_hash(payload))),
               logging::field("block_digest", metrics::packet_digest_hex(*sampled)),
               logging::field("plaintext_bytes", payload.size()));
}

}  // namespace

std::string debug_form(const SealOutcome& outcome) {
    namespace diag = platform::diag;
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SealOutcome::Sealed>) {
                return diag::tuple("Sealed", diag::number(kind.envelope.size()));
            } else if constexpr (std::is_same_v<K, SealOutcome::SessionOwnerChanged>) {
                return "SessionOwnerChanged";
            } else if constexpr (std::is_same_v<K, SealOutcome::SessionRetired>) {
                return "SessionRetired";
            } else if constexpr (std::is_same_v<K, SealOutcome::RecipientMismatch>) {
                return "RecipientMismatch";
            } else if constexpr (std::is_same_v<K, SealOutcome::EnvelopeBuildFailed>) {
                return diag::tuple("EnvelopeBuildFailed", diag::quoted(kind.error));
            } else if constexpr (std::is_same_v<K, SealOutcome::SessionFailed>) {
                return diag::tuple("SessionFailed", diag::quoted(kind.error.message()));
            } else {
                return diag::tuple("SessionEnvelopeFailed", diag::quoted(session::to_string(kind.error)));
            }
        },
        outcome.kind);
}

SealOutcome seal_session_packet(SealRequest request, const std::atomic<bool>& cancel) {
    session::AuthenticatedSession& peer = *request.session;
    if (peer.owner() != request.sender.public_key().bytes()) return {SealOutcome::SessionOwnerChanged{}};
    if (peer.retired()) return {SealOutcome::SessionRetired{}};
    if (!crypto::is_identity_text_of(request.target, peer.binding().recipient)) {
        return {SealOutcome::RecipientMismatch{}};
    }

    const platform::runtime::Instant now = request.clock->now();
    auto sealed = session::seal_session_payload(peer, request.payload, now);
    if (!sealed) return {SealOutcome::SessionFailed{std::move(sealed.error())}};
    auto block = envelope_block(request.slot, std::move(sealed->sealed), request.sender, now, cancel);
    if (!block) return {SealOutcome::EnvelopeBuildFailed{std::move(block.error())}};
    const auto endpoint = session::session_endpoint_proof(peer, sealed->sequence, block->digest);
    if (!endpoint) return {SealOutcome::SessionFailed{endpoint.error()}};

    // Every hop's proof first, the peer's last.
    std::vector<session::SessionProofFields>& proofs = block->proofs;
    if (proofs.size() >= session::kMaxSessionProofs) {
        return {SealOutcome::SessionEnvelopeFailed{
            session::SessionEnvelopeError{session::SessionEnvelopeError::InvalidProofCount{proofs.size() + 1}}}};
    }
    proofs.push_back(*endpoint);
    std::array<session::Bytes32, session::kMaxSessionProofs> session_ids;
    for (std::size_t i = 0; i < proofs.size(); ++i)
        session_ids[i] = proofs[i].session_id;
    const auto block_bytes = block->block.bytes();
    const auto original_route = session::check_session_route(request.sender.public_key(), block_bytes,
                                                             std::span(session_ids).first(proofs.size()));
    if (!original_route) return {SealOutcome::SessionEnvelopeFailed{original_route.error()}};
    // Addressed to the first relay: the block's one route entry is its layer.
    auto envelope = session::encode_session_envelope(request.sender.public_key().text_view(), block_bytes, proofs,
                                                     std::nullopt, *original_route);
    if (!envelope) return {SealOutcome::SessionEnvelopeFailed{std::move(envelope.error())}};

    trace_envelope_built(block->digest, request.payload);
    return {SealOutcome::Sealed{std::move(*envelope)}};
}

SealOutcome seal_session_packet(SealRequest request) {
    const std::atomic<bool> never{false};
    return seal_session_packet(std::move(request), never);
}

}  // namespace korvane::corvat::client
