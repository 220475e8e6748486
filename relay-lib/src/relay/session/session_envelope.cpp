#include "relay/session/session_envelope.hpp"

#include <algorithm>
#include <array>

#include "relay/crypto/public_key_cache.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "relay/wire/wire_envelope.hpp"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::session {
namespace {

using E = SessionEnvelopeError;

std::unexpected<E> fail(E::Kind kind) {
    return std::unexpected(E{std::move(kind)});
}

bool valid_stage(const std::optional<std::string_view>& target,
                 const std::optional<std::span<const std::uint8_t>>& circuit_hop) {
    const bool final_recipient = target && !target->empty() && !circuit_hop;
    const bool hop = circuit_hop && !circuit_hop->empty() && !target;
    return final_recipient || hop;
}

bool has_duplicate(std::span<const Bytes32> ids, const Bytes32& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::expected<wire::BlockView, SessionEnvelopeError> check_session_block(std::string_view owner_text,
                                                                         std::span<const std::uint8_t> block_bytes) {
    if (block_bytes.empty()) {
        return fail(E::MissingBlock{});
    }
    if (block_bytes.size() > protocol::kMaxBlockBytes) {
        return fail(E::BlockTooLarge{block_bytes.size(), protocol::kMaxBlockBytes});
    }
    auto block = wire::verify_envelope_block(block_bytes, korvane::wire::VerifyLimits{2, 2, protocol::kMaxBlockBytes});
    if (!block) {
        return fail(E::MalformedBlock{block.error().message()});
    }
    if (block->pub_key() != owner_text) {
        return fail(E::OwnerMismatch{});
    }
    if (block->route_count() != 1) {
        return fail(E::InvalidOriginalRoute{});
    }
    if (block->route_entry(0).empty()) {
        return fail(E::EmptyOriginalRoute{});
    }
    return std::move(*block);
}

std::expected<korvane::wire::FinishedBuffer, SessionEnvelopeError> encode_session_envelope(
    std::string_view owner, std::span<const std::uint8_t> block, std::span<const SessionProofFields> proofs,
    std::optional<std::string_view> target, std::optional<std::span<const std::uint8_t>> circuit_hop,
    flatbuffers::Allocator* buffers) {
    if (!valid_stage(target, circuit_hop)) {
        return fail(E::InvalidRecipientStage{});
    }
    if (proofs.size() < kMinSessionProofs || proofs.size() > kMaxSessionProofs) {
        return fail(E::InvalidProofCount{proofs.size()});
    }
    std::uint64_t estimate = 0;
    const std::uint64_t parts[] = {owner.size(), block.size(), target ? target->size() : 0,
                                   circuit_hop ? circuit_hop->size() : 0, 64 * std::uint64_t{proofs.size()}};
    for (const std::uint64_t part : parts) {
        if (__builtin_add_overflow(estimate, part, &estimate)) {
            return fail(E::SizeOverflow{});
        }
    }
    if (estimate > protocol::kMaxStreamBytes) {
        return fail(E::EnvelopeTooLarge{estimate, protocol::kMaxStreamBytes});
    }
    const std::uint64_t capacity =
        std::min<std::uint64_t>(estimate + 64 * proofs.size() + 256, protocol::kMaxStreamBytes);
    flatbuffers::FlatBufferBuilder b(static_cast<std::size_t>(capacity), buffers);
    const auto owner_offset = b.CreateString(owner.data(), owner.size());
    const auto data_offset = b.CreateVector(block.data(), block.size());
    const auto target_offset = target ? b.CreateString(target->data(), target->size()) : 0;
    const auto hop_offset = circuit_hop ? b.CreateVector(circuit_hop->data(), circuit_hop->size()) : 0;
    // At most kMaxSessionProofs, checked above.
    std::array<flatbuffers::Offset<schema::SessionProof>, kMaxSessionProofs> proof_offsets;
    for (std::size_t i = 0; i < proofs.size(); ++i) {
        const SessionProofFields& proof = proofs[i];
        const auto id = b.CreateVector(proof.session_id.data(), proof.session_id.size());
        const auto tag = b.CreateVector(proof.tag.data(), proof.tag.size());
        proof_offsets[i] = schema::CreateSessionProof(b, id, proof.sequence, tag);
    }
    const auto proof_vector = b.CreateVector(proof_offsets.data(), proofs.size());
    const auto authentication = schema::CreateSessionAuthentication(b, 1, proof_vector);
    schema::WireEnvelopeBuilder envelope(b);
    envelope.add_pub_key(owner_offset);
    envelope.add_data(data_offset);
    if (target) {
        envelope.add_target(target_offset);
    }
    if (circuit_hop) {
        envelope.add_circuit_hop(hop_offset);
    }
    envelope.add_session_authentication(authentication);
    b.Finish(envelope.Finish());
    if (b.GetSize() > protocol::kMaxStreamBytes) {
        return fail(E::EnvelopeTooLarge{b.GetSize(), protocol::kMaxStreamBytes});
    }
    return korvane::wire::FinishedBuffer::take(b);
}

std::expected<std::optional<SessionEnvelope>, SessionEnvelopeError> decode_session_envelope(
    std::span<const std::uint8_t> buffer) {
    if (buffer.size() > protocol::kMaxStreamBytes) {
        return fail(E::EnvelopeTooLarge{buffer.size(), protocol::kMaxStreamBytes});
    }
    const auto verified = korvane::wire::verify_root<schema::WireEnvelope>(
        wire::wire_envelope_format(), buffer, korvane::wire::VerifyLimits{4, 15, protocol::kMaxStreamBytes});
    if (!verified) {
        return fail(E::MalformedEnvelope{verified.error().message()});
    }
    const auto* envelope = &verified->root();
    const auto* authentication = envelope->session_authentication();
    if (authentication == nullptr) {
        return std::optional<SessionEnvelope>{};
    }
    if (envelope->sig() != nullptr || envelope->cmd() != 0 || envelope->csig() != nullptr ||
        envelope->cpub() != nullptr || envelope->ttl() != 0 || envelope->circuit_proof() != nullptr) {
        return fail(E::LegacyAuthenticationFields{});
    }
    const std::string_view owner = korvane::wire::text_or_empty(envelope->pub_key());
    if (owner.empty()) {
        return fail(E::MissingOwner{});
    }
    if (owner.size() != crypto::kIdentityTextLength) {
        return fail(E::InvalidOwner{});
    }
    // The owner repeats for every packet of a peer: its point is decompressed
    // once.
    auto owner_key = crypto::parse_cached_identity_public_key(owner);
    if (!owner_key || owner_key->text_view() != owner) {
        return fail(E::InvalidOwner{});
    }
    const auto data = korvane::wire::bytes_or_empty(envelope->data());
    auto block = check_session_block(owner, data);
    if (!block) {
        return std::unexpected(block.error());
    }
    const auto target = korvane::wire::optional_text(envelope->target());
    const auto circuit_hop = korvane::wire::optional_bytes(envelope->circuit_hop());
    if (!valid_stage(target, circuit_hop)) {
        return fail(E::InvalidRecipientStage{});
    }
    const auto* proofs = authentication->proofs();
    if (proofs->size() < kMinSessionProofs || proofs->size() > kMaxSessionProofs) {
        return fail(E::InvalidProofCount{proofs->size()});
    }
    std::array<Bytes32, kMaxSessionProofs> seen{};
    for (flatbuffers::uoffset_t i = 0; i < proofs->size(); ++i) {
        const auto fields = read_session_proof(*proofs->Get(i));
        if (!fields) {
            return std::unexpected(fields.error());
        }
        if (has_duplicate(std::span(seen).first(i), fields->session_id)) {
            return fail(E::DuplicateSessionId{});
        }
        seen[i] = fields->session_id;
    }
    return std::optional<SessionEnvelope>(SessionEnvelope{owner, *owner_key, std::move(*block),
                                                          crypto::blake3_hash(data), proofs, target, circuit_hop,
                                                          verified->storage()});
}

namespace {

std::expected<void, SessionEnvelopeError> check_route_session_ids(std::span<const Bytes32> session_ids) {
    if (session_ids.size() < kMinSessionProofs || session_ids.size() > kMaxSessionProofs) {
        return fail(E::InvalidProofCount{session_ids.size()});
    }
    for (std::size_t i = 1; i < session_ids.size(); ++i) {
        if (has_duplicate(session_ids.first(i), session_ids[i])) {
            return fail(E::DuplicateSessionId{});
        }
    }
    return {};
}

}  // namespace

std::expected<SessionRoute, SessionEnvelopeError> new_session_route(const crypto::ParsedPublicKey& owner_key,
                                                                    std::span<const std::uint8_t> block,
                                                                    std::span<const Bytes32> session_ids) {
    std::string owner = owner_key.text();
    auto view = check_session_block(owner, block);
    if (!view) {
        return std::unexpected(view.error());
    }
    if (auto ids = check_route_session_ids(session_ids); !ids) {
        return std::unexpected(ids.error());
    }
    const auto original_route = view->route_entry(0);
    return SessionRoute{std::move(owner), std::move(*view), {session_ids.begin(), session_ids.end()}, original_route};
}

std::expected<std::span<const std::uint8_t>, SessionEnvelopeError> check_session_route(
    const crypto::ParsedPublicKey& owner_key, std::span<const std::uint8_t> block,
    std::span<const Bytes32> session_ids) {
    const auto view = check_session_block(owner_key.text_view(), block);
    if (!view) {
        return std::unexpected(view.error());
    }
    if (auto ids = check_route_session_ids(session_ids); !ids) {
        return std::unexpected(ids.error());
    }
    // The view's bytes are `block` itself when it needed no realignment.
    const auto entry = view->route_entry(0);
    if (view->bytes().data() == block.data()) return entry;
    return block.subspan(static_cast<std::size_t>(entry.data() - view->bytes().data()), entry.size());
}

std::expected<SessionProofFields, SessionEnvelopeError> read_session_proof(const schema::SessionProof& proof) {
    const auto session_id = korvane::wire::bytes_or_empty(proof.session_id());
    if (session_id.size() != 32) {
        return fail(E::InvalidSessionIdLength{session_id.size()});
    }
    const auto tag = korvane::wire::bytes_or_empty(proof.tag());
    if (tag.size() != 32) {
        return fail(E::InvalidTagLength{tag.size()});
    }
    SessionProofFields fields;
    std::copy(session_id.begin(), session_id.end(), fields.session_id.begin());
    std::copy(tag.begin(), tag.end(), fields.tag.begin());
    fields.sequence = proof.sequence();
    return fields;
}

std::expected<void, SessionEnvelopeError> check_recipient_stage(const SessionEnvelope& envelope,
                                                                const RecipientStage& stage) {
    if (const auto* recipient = std::get_if<RecipientStage::Recipient>(&stage.stage)) {
        if (!envelope.target || *envelope.target != recipient->identity || envelope.circuit_hop) {
            return fail(E::InvalidRecipientStage{});
        }
        return {};
    }
    if (!envelope.circuit_hop || envelope.target) {
        return fail(E::InvalidRecipientStage{});
    }
    if (std::get<RecipientStage::FirstHop>(stage.stage).skip_route_check) {
        return {};
    }
    const auto route =
        envelope.block.route_count() == 1 ? envelope.block.route_entry(0) : std::span<const std::uint8_t>{};
    if (!std::ranges::equal(*envelope.circuit_hop, route)) {
        return fail(E::FirstHopMismatch{});
    }
    return {};
}

std::expected<SessionProofFields, SessionEnvelopeError> endpoint_proof(const SessionEnvelope& envelope) {
    if (envelope.proofs == nullptr || envelope.proofs->size() == 0) {
        return fail(E::MissingEndpointProof{});
    }
    return read_session_proof(*envelope.proofs->Get(envelope.proofs->size() - 1));
}

}  // namespace korvane::relay::session
