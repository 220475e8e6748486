#include "relay/circuit/session_packet.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "relay/crypto/circuit_path_hops.hpp"
#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/pow/difficulty_scaling.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/session_envelope_error.hpp"
#include "relay/session/session_establishment_error.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"

namespace korvane::relay::circuit {

namespace {

namespace runtime = platform::runtime;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Per hop: the layer's raw bytes beyond the next node's identity (sealing
// overhead and session id), and its bound once encoded.
constexpr std::uint64_t kLayerRawOverhead = 92;
constexpr std::uint64_t kLayerBoundOverhead = 165;
// A sealed payload's overhead.
constexpr std::uint64_t kSealOverhead = 60;
constexpr std::uint64_t kBlockRawOverhead = 45;
constexpr std::uint64_t kOnionOwnerOverhead = 181;
// Per proof: a signature's worth of raw bytes, and the proof table's bound.
constexpr std::uint64_t kProofRawBytes = 64;
constexpr std::uint64_t kProofBoundBytes = 40;
constexpr std::uint64_t kEnvelopeOverhead = 104;
constexpr std::uint64_t kMaxOnionBound = 2'147'483'648;
// How far the partial sums may go before their next addition, so that the
// later steps of the bound cannot wrap.
constexpr std::uint64_t kMaxRawBeforeLayer = kMaxU64 - 60;
constexpr std::uint64_t kMaxBoundBeforeLayer = kMaxU64 - 33;
constexpr std::uint64_t kMaxPayloadLength = kMaxU64 - 60;
constexpr std::uint64_t kMaxBlockPartialSum = kMaxU64 - 32;
constexpr std::uint64_t kMaxOwnerTextLength = kMaxU64 - 136;
constexpr std::uint64_t kMaxHopIndex = 65535;

// a + b, or nothing when it overflows.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

std::unexpected<std::string> fail(const char* text) {
    return std::unexpected(std::string(text));
}

using BoundKind = SessionEnvelopeBoundError::Kind;

std::unexpected<SessionEnvelopeBoundError> refuse(BoundKind kind) {
    return std::unexpected(SessionEnvelopeBoundError{kind});
}

std::string establishment_error(session::SessionEstablishmentError::Kind kind) {
    return session::SessionEstablishmentError(kind).message();
}

// The identity text hop `i` forwards to: the next relay, or the target after
// the last relay.
std::string_view next_node(const CircuitSendSlot& slot, std::size_t i) {
    const auto& path = slot.sessions->path;
    if (i + 2 < path.size()) return path[i + 2].identity;
    return slot.target;
}

std::expected<pow::Difficulty, std::string> payload_difficulty(CircuitSendSlot& slot, std::size_t payload_size) {
    const auto quantum = pow::WorkQuantum::from_bytes(slot.first_relay_policy.work_quantum);
    if (!quantum) return fail("First hop difficulty policy is missing");
    const auto scale = [&] {
        return pow::scale_difficulty(slot.base_difficulty, slot.first_relay_policy.difficulty, *quantum, payload_size);
    };
    if (const ScaledDifficulty* cached = slot.scaled_difficulty.get())
        return cached->payload_size == payload_size ? cached->difficulty : scale();
    const pow::Difficulty scaled = scale();
    slot.scaled_difficulty.fill(ScaledDifficulty{payload_size, scaled});
    return scaled;
}

}  // namespace

std::string SessionEnvelopeBoundError::message() const {
    switch (kind) {
        case BoundKind::OnionRawSizeOverflow: return "session onion raw size overflow";
        case BoundKind::OnionLayerSizeBoundOverflow: return "session onion layer size bound overflow";
        case BoundKind::OnionHopSizeBoundOverflow: return "session onion hop size bound overflow";
        case BoundKind::NoActiveHops: return "session route has no active hops";
        case BoundKind::CiphertextSizeBoundOverflow: return "session ciphertext size bound overflow";
        case BoundKind::BlockRawSizeOverflow: return "session block raw size overflow";
        case BoundKind::BlockSizeLimit: return "session block raw payload exceeds the block size limit";
        case BoundKind::PacketRawSizeOverflow: return "session packet raw size overflow";
        case BoundKind::ReceiveLimit: return "session packet raw payload exceeds the receive limit";
        case BoundKind::BlockSizeBoundOverflow: return "session block size bound overflow";
        case BoundKind::InvalidProofCount:
            return session::to_string(
                session::SessionEnvelopeError{session::SessionEnvelopeError::InvalidProofCount{proof_count}});
        case BoundKind::SizeCalculationOverflowed:
            return session::to_string(session::SessionEnvelopeError{session::SessionEnvelopeError::SizeOverflow{}});
    }
    return "session onion raw size overflow";
}

std::expected<std::uint64_t, SessionEnvelopeBoundError> build_session_envelope(const CircuitSendSlot& slot,
                                                                               std::uint64_t payload_length,
                                                                               std::uint64_t owner_text_length) {
    const std::uint64_t a = payload_length;
    const std::uint64_t b = owner_text_length;
    const std::uint64_t c = slot.sessions ? slot.sessions->sessions.size() : 0;
    std::uint64_t raw = 0;    // L: the layers' raw bytes
    std::uint64_t bound = 0;  // H: the layers' encoded bound
    for (std::uint64_t i = c; i-- > 0;) {
        const std::uint64_t n = next_node(slot, i).size();
        const auto raw_next = add(raw, n);
        if (!raw_next || *raw_next > kMaxRawBeforeLayer) return refuse(BoundKind::OnionRawSizeOverflow);
        const auto raw_layer = add(*raw_next, kLayerRawOverhead);
        if (!raw_layer) return refuse(BoundKind::OnionRawSizeOverflow);
        raw = *raw_layer;
        const auto bound_next = add(bound, n);
        if (!bound_next || *bound_next > kMaxBoundBeforeLayer) return refuse(BoundKind::OnionLayerSizeBoundOverflow);
        const auto bound_layer = add(*bound_next, kLayerBoundOverhead);
        if (!bound_layer) return refuse(BoundKind::OnionHopSizeBoundOverflow);
        bound = *bound_layer;
    }
    if (bound == 0) return refuse(BoundKind::NoActiveHops);
    if (a > kMaxPayloadLength) return refuse(BoundKind::CiphertextSizeBoundOverflow);
    const std::uint64_t ciphertext = a + kSealOverhead;

    const auto with_payload = add(raw, ciphertext);
    const auto with_owner = with_payload ? add(*with_payload, b) : std::nullopt;
    const auto block = with_owner ? add(*with_owner, kBlockRawOverhead) : std::nullopt;
    if (!block || *with_payload > kMaxBlockPartialSum || *with_owner > kMaxBlockPartialSum) {
        return refuse(BoundKind::BlockRawSizeOverflow);
    }
    if (*block > protocol::kMaxBlockBytes) return refuse(BoundKind::BlockSizeLimit);

    const auto proof_raw = mul(kProofRawBytes, c + 1);
    auto packet = add(*block, b);
    if (packet) packet = add(*packet, raw);
    if (packet && proof_raw) packet = add(*packet, *proof_raw);
    if (!packet || !proof_raw) return refuse(BoundKind::PacketRawSizeOverflow);
    if (*packet > protocol::kMaxStreamBytes) return refuse(BoundKind::ReceiveLimit);

    if (b > kMaxOwnerTextLength) return refuse(BoundKind::BlockSizeBoundOverflow);
    auto onion = add(b, kOnionOwnerOverhead);
    if (onion) onion = add(*onion, ciphertext);
    if (onion) onion = add(*onion, bound);
    if (!onion || *onion > kMaxOnionBound) return refuse(BoundKind::BlockSizeBoundOverflow);

    if (c < 1 || c > kMaxSessionHops) {
        return std::unexpected(SessionEnvelopeBoundError{BoundKind::InvalidProofCount, c + 1});
    }

    // onion + b + H + 64 (c + 1), then the envelope's own bytes and 40 per proof.
    auto total = add(*onion, b);
    if (total) total = add(*total, bound);
    if (total) total = add(*total, *proof_raw);
    if (!total || *total > kMaxU64 - kEnvelopeOverhead) return refuse(BoundKind::SizeCalculationOverflowed);
    const auto proof_bound = mul(kProofBoundBytes, c + 1);
    total = proof_bound ? add(*total + kEnvelopeOverhead, *proof_bound) : std::nullopt;
    if (!total) return refuse(BoundKind::SizeCalculationOverflowed);
    return *total;
}

std::expected<void, crypto::EncryptionError> seal_session_layout(const crypto::SessionCipherRecord& session,
                                                                 const crypto::GcmNonce& nonce,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 std::span<std::uint8_t> out) {
    using Kind = crypto::EncryptionError::Kind;
    if (plaintext.size() > crypto::kGcmMaxSealedSize - crypto::kGcmTagSize)
        return std::unexpected(Kind::PayloadTooLarge);
    if (out.size() != plaintext.size() + crypto::kSealedOverhead) return std::unexpected(Kind::EncryptionFailed);
    std::copy(session.ephemeral.begin(), session.ephemeral.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + session.ephemeral.size());
    const auto sealed = session.cipher.seal(nonce, plaintext, out.subspan(crypto::kSealedHeaderSize));
    if (!sealed) {
        return std::unexpected(sealed.error() == crypto::CipherFailure::InputTooLong ? Kind::PayloadTooLarge
                                                                                     : Kind::EncryptionFailed);
    }
    return {};
}

namespace {

// What a thread keeps from one packet's layers to the next: layers are a
// few hundred bytes a hop, so nothing here is ever trimmed. Per thread
// rather than per circuit: several sends may encode over one circuit at
// once on different threads, and a seal never suspends, so a thread's
// scratch serves one packet at a time without a lock.
struct LayerScratch {
    flatbuffers::FlatBufferBuilder builder{1024};
    // One hop's sealed plaintext, then its encoded layer (the next hop's
    // inner layer, the outermost one at the end).
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> layer;
    std::vector<crypto::GcmNonce> nonces;
    std::vector<SessionLayerRecord> records;
};

LayerScratch& layer_scratch() {
    thread_local LayerScratch scratch;
    return scratch;
}

}  // namespace

std::expected<SessionLayers, std::string> encode_session_layers(const CircuitSendSlot& slot,
                                                                const crypto::IdentityKey& identity,
                                                                session::SessionInstant now) {
    if (!slot.sessions || !slot.sessions->active.load(std::memory_order_acquire)) {
        return fail("Circuit sessions are retired");
    }
    const auto& hops = slot.sessions->sessions;
    const auto& author = identity.public_key().bytes();
    if (!std::all_of(hops.begin(), hops.end(), [&](const auto& hop) { return hop && hop->owner() == author; })) {
        return fail("Route session owner does not match block author");
    }
    if (hops.empty()) return fail("Route has no active session hops");

    LayerScratch& scratch = layer_scratch();
    // Every hop's nonce in one draw of nonce bytes.
    scratch.nonces.resize(hops.size());
    crypto::detail::fill_nonce_random(
        {scratch.nonces.front().data(), scratch.nonces.size() * sizeof(crypto::GcmNonce)});
    scratch.records.resize(hops.size());
    scratch.layer.clear();
    for (std::size_t i = hops.size(); i-- > 0;) {
        const auto& hop = hops[i];
        const auto plaintext = wire::build_hop_layer(scratch.builder, next_node(slot, i), scratch.layer, std::nullopt);
        if (now >= hop->expiry())
            return std::unexpected(establishment_error(session::SessionEstablishmentError::Kind::Expired));
        const auto counter = hop->take_counter();
        if (!counter) return std::unexpected(counter.error().message());
        scratch.sealed.resize(plaintext.size() + crypto::kSealedOverhead);
        if (auto sealed = seal_session_layout(hop->record().cipher, scratch.nonces[i], plaintext, scratch.sealed);
            !sealed) {
            return std::unexpected(sealed.error().message());
        }
        if (i > kMaxHopIndex) return fail("Route hop index exceeds protocol range");
        const auto index = static_cast<std::uint16_t>(i);
        scratch.builder.Clear();
        scratch.builder.Finish(
            wire::build_encrypted_layer(scratch.builder, scratch.sealed, std::nullopt, index, hop->session_id()));
        scratch.layer.assign(scratch.builder.GetBufferPointer(),
                             scratch.builder.GetBufferPointer() + scratch.builder.GetSize());
        scratch.records[i] = SessionLayerRecord{*counter, index, crypto::blake3_hash(scratch.layer)};
    }
    return SessionLayers{scratch.layer, scratch.records};
}

std::expected<pow::Difficulty, std::string> session_payload_difficulty(CircuitSendSlot& slot,
                                                                       std::size_t payload_size) {
    return payload_difficulty(slot, payload_size);
}

std::expected<EncodedWireEnvelope, std::string> encode_wire_envelope(CircuitSendSlot& slot,
                                                                     std::vector<std::uint8_t> payload,
                                                                     const crypto::IdentityKey& identity,
                                                                     session::SessionInstant now) {
    const auto layers = encode_session_layers(slot, identity, now);
    if (!layers) return std::unexpected(layers.error());
    const auto& hops = slot.sessions->sessions;
    std::vector<HopProofRecord> proofs;
    proofs.reserve(hops.size());
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const SessionLayerRecord& record = layers->hops[i];
        proofs.push_back(HopProofRecord{hops[i], record.counter, record.hop_index, record.layer_digest});
    }
    const auto difficulty = payload_difficulty(slot, payload.size());
    if (!difficulty) return std::unexpected(difficulty.error());
    std::vector<std::vector<std::uint8_t>> route;
    route.emplace_back(layers->outer.begin(), layers->outer.end());
    auto packet = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), *difficulty, std::move(route),
                                      std::move(payload), identity.text());
    return EncodedWireEnvelope{std::move(packet), std::move(proofs), slot.sessions};
}

std::expected<void, std::string> hop_session_proofs(const CircuitSessionSet& sessions,
                                                    std::span<const SessionLayerRecord> hops,
                                                    const crypto::Blake3Digest& block_digest,
                                                    std::span<HopSessionProof> out) {
    if (hops.size() > out.size() || hops.size() > sessions.sessions.size()) {
        return fail("Route hop proofs do not fit the circuit");
    }
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const SessionLayerRecord& hop = hops[i];
        const session::SessionPacketContext context{
            .a = block_digest, .b = std::nullopt, .c = std::nullopt, .d = hop.layer_digest, .e = hop.hop_index};
        auto proof = session::authenticate_session_packet(sessions.sessions[i]->record(), hop.counter, context);
        if (!proof) return std::unexpected(proof.error().message());
        out[i] = *proof;
    }
    return {};
}

std::expected<std::vector<HopSessionProof>, std::string> hop_session_proofs(std::span<const HopProofRecord> hops,
                                                                            const crypto::Blake3Digest& block_digest) {
    std::vector<HopSessionProof> proofs;
    // Room for the peer's endpoint proof that a sender appends last.
    proofs.reserve(hops.size() + 1);
    for (const auto& hop : hops) {
        const session::SessionPacketContext context{
            .a = block_digest, .b = std::nullopt, .c = std::nullopt, .d = hop.layer_digest, .e = hop.hop_index};
        auto proof = session::authenticate_session_packet(hop.session->record(), hop.counter, context);
        if (!proof) return std::unexpected(proof.error().message());
        proofs.push_back(*proof);
    }
    return proofs;
}

runtime::Task<std::expected<EnvelopeBlock, std::string>> encode_envelope_block(EncodedWireEnvelope encoded) {
    auto mined = co_await wire::mine_proof_of_work(std::move(encoded.packet));
    if (!mined) co_return std::unexpected(pow::message(mined.error()));
    auto finished = wire::encode_block(*mined);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    const auto bytes = finished->bytes();
    if (auto checked = wire::parse_block_view(bytes); !checked) co_return std::unexpected(std::move(checked.error()));
    if (!encoded.sessions->active.load(std::memory_order_acquire)) {
        co_return std::unexpected(std::string("Circuit sessions were invalidated during mining"));
    }
    EnvelopeBlock out{{bytes.begin(), bytes.end()}, crypto::blake3_hash(bytes), {}};
    auto proofs = hop_session_proofs(encoded.proofs, out.digest);
    if (!proofs) co_return std::unexpected(std::move(proofs.error()));
    out.proofs = std::move(*proofs);
    co_return out;
}

std::expected<wire::Block, std::string> encode_circuit_path_envelope(std::span<const std::string> path,
                                                                     wire::Block packet,
                                                                     const crypto::IdentityKey& identity,
                                                                     wire::HopPayloads hop_payloads) {
    auto hops = crypto::prepare_circuit_path_hops(path, nullptr);
    if (!hops) return std::unexpected(hops.error().message());
    const auto digest = wire::routed_block_circuit_digest(packet);
    auto layers = wire::build_circuit_hop_envelope(hops->hops, digest, identity, hop_payloads);
    if (!layers) return std::unexpected(std::move(layers.error()));
    packet.route = std::move(*layers);
    return packet;
}

}  // namespace korvane::relay::circuit
