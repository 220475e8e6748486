#include "corvat/client/session/session_packet_seal.hpp"

#include <array>
#include <chrono>
#include <expected>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/pow/challenge.hpp"
#include "relay/pow/proof.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_in_place.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client {

namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace metrics = relay::metrics;
namespace session = relay::session;
namespace wire = relay::wire;
namespace logging = platform::logging;

namespace {

// What a sealing thread keeps from one packet to the next: the builder the
// block is built in, the payload sealed straight into it. Per thread, not
// per circuit or session: several sends may seal over one circuit at once
// on different threads (the sending tasks and the blocking pool), and a
// seal runs start to end on its thread without suspending, so a thread's
// scratch serves one packet at a time without a lock. The block's bytes
// never leave the seal: the envelope copies them.
struct SealScratch {
    flatbuffers::FlatBufferBuilder block{4096};
};

// A block builder that a large payload grew past this gives its storage
// back after the seal, so that an idle thread holds little.
constexpr std::size_t kKeptBlockBytes = 256 * 1024;

SealScratch& seal_scratch() {
    thread_local SealScratch scratch;
    return scratch;
}

struct TrimAfterSeal {
    SealScratch& scratch;
    ~TrimAfterSeal() {
        if (scratch.block.GetSize() > kKeptBlockBytes) scratch.block.Reset();
    }
};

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

SealOutcome seal_session_packet(const SealRequest& request, const std::atomic<bool>& cancel) {
    session::AuthenticatedSession& peer = request.session;
    if (peer.owner() != request.sender.public_key().bytes()) return {SealOutcome::SessionOwnerChanged{}};
    if (peer.retired()) return {SealOutcome::SessionRetired{}};
    if (!crypto::is_identity_text_of(request.target, peer.binding().recipient)) {
        return {SealOutcome::RecipientMismatch{}};
    }

    // The payload's number is taken first: it stays taken whatever fails
    // later, the layers included.
    const platform::runtime::Instant now = request.clock.now();
    if (now >= peer.expiry()) return {SealOutcome::SessionFailed{session::SessionEstablishmentError::Kind::Expired}};
    const auto sequence = peer.take_counter();
    if (!sequence) return {SealOutcome::SessionFailed{sequence.error()}};
    if (request.payload.size() > crypto::kGcmMaxSealedSize - crypto::kGcmTagSize) {
        return {SealOutcome::SessionFailed{session::SessionEstablishmentError(
            crypto::EncryptionError(crypto::EncryptionError::Kind::PayloadTooLarge))}};
    }

    // The layers over the circuit's hop sessions, then the block around
    // them in the thread's scratch, the payload sealed straight into it and
    // the proof of work mined here (the blocking job is the proof-of-work
    // job itself).
    circuit::CircuitSendSlot& slot = request.slot;
    const std::size_t sealed_size = request.payload.size() + crypto::kSealedOverhead;
    const auto layers = circuit::encode_session_layers(slot, request.sender, now);
    if (!layers) return {SealOutcome::EnvelopeBuildFailed{layers.error()}};
    const auto difficulty = circuit::session_payload_difficulty(slot, sealed_size);
    if (!difficulty) return {SealOutcome::EnvelopeBuildFailed{difficulty.error()}};
    // Every hop's proof first, the peer's last.
    std::array<session::SessionProofFields, session::kMaxSessionProofs> proofs;
    const std::size_t hops = layers->hops.size();
    if (hops >= proofs.size()) {
        return {SealOutcome::SessionEnvelopeFailed{
            session::SessionEnvelopeError{session::SessionEnvelopeError::InvalidProofCount{hops + 1}}}};
    }

    SealScratch& scratch = seal_scratch();
    const TrimAfterSeal trim{scratch};
    const std::array<std::uint8_t, 32> prev_hash{};
    const std::string_view author = request.sender.text_view();
    const std::array<std::span<const std::uint8_t>, 1> route{layers->outer};
    auto block = wire::BlockInPlace::start(scratch.block, route, author, *difficulty, prev_hash, sealed_size);
    if (!block) return {SealOutcome::EnvelopeBuildFailed{block.error()}};
    crypto::GcmNonce nonce;
    crypto::detail::fill_nonce_random(nonce);
    if (auto sealed = circuit::seal_session_layout(peer.record().cipher, nonce, request.payload, block->data());
        !sealed) {
        return {SealOutcome::SessionFailed{sealed.error()}};
    }
    const std::int64_t timestamp = wire::block_timestamp(std::chrono::system_clock::now());
    relay::pow::PowChallengeBuilder challenge(0, *difficulty, prev_hash, timestamp, block->data(), author,
                                              route.size());
    challenge.add_route_entry(layers->outer);
    const auto mined = relay::pow::mine_proof(*difficulty, challenge.finish(), cancel);
    if (!mined) return {SealOutcome::EnvelopeBuildFailed{relay::pow::message(mined.error())}};
    const auto block_bytes = block->finish(0, *mined, timestamp);
    if (!slot.sessions->active.load(std::memory_order_acquire)) {
        return {SealOutcome::EnvelopeBuildFailed{"Circuit sessions were invalidated during mining"}};
    }
    const crypto::Blake3Digest digest = crypto::blake3_hash(block_bytes);
    if (auto proved = circuit::hop_session_proofs(*slot.sessions, layers->hops, digest, std::span(proofs).first(hops));
        !proved) {
        return {SealOutcome::EnvelopeBuildFailed{proved.error()}};
    }

    const auto endpoint = session::session_endpoint_proof(peer, *sequence, digest);
    if (!endpoint) return {SealOutcome::SessionFailed{endpoint.error()}};
    const std::size_t proof_count = hops + 1;
    proofs[hops] = *endpoint;

    std::array<session::Bytes32, session::kMaxSessionProofs> session_ids;
    for (std::size_t i = 0; i < proof_count; ++i)
        session_ids[i] = proofs[i].session_id;
    const auto original_route = session::check_session_route(request.sender.public_key(), block_bytes,
                                                             std::span(session_ids).first(proof_count));
    if (!original_route) return {SealOutcome::SessionEnvelopeFailed{original_route.error()}};
    // Addressed to the first relay: the block's one route entry is its
    // layer. The envelope leaves as owned bytes in a pooled buffer, back in
    // the pool once the stream write is done with it.
    auto envelope = session::encode_session_envelope(request.sender.public_key().text_view(), block_bytes,
                                                     std::span(proofs).first(proof_count), std::nullopt,
                                                     *original_route, &wire::recycled_buffers());
    if (!envelope) return {SealOutcome::SessionEnvelopeFailed{std::move(envelope.error())}};

    trace_envelope_built(digest, request.payload);
    return {SealOutcome::Sealed{std::move(*envelope), timestamp}};
}

SealOutcome seal_session_packet(const SealRequest& request) {
    const std::atomic<bool> never{false};
    return seal_session_packet(request, never);
}

}  // namespace korvane::corvat::client
