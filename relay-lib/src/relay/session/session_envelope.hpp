// Session envelopes: a wire envelope with session authentication, carrying one
// routed block from its owner over an established multi-hop session, with one
// proof per hop session instead of a signature. The session send paths encode
// them; the relay receive path and the client sessions decode them.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/shared_text.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/session/session_envelope_error.hpp"
#include "relay/wire/routed_block.hpp"
#include "wire/finished_buffer.hpp"

// Generated from wire_envelope.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct SessionProof;
}  // namespace korvane::relay::schema

namespace korvane::relay::session {

inline constexpr std::size_t kMinSessionProofs = 2;
inline constexpr std::size_t kMaxSessionProofs = 13;

// A decoded session envelope. Texts, bytes and proofs borrow from the
// received buffer, or from the private aligned copy kept in `storage`.
struct SessionEnvelope {
    std::string_view owner;  // canonical 43-character identity text
    crypto::ParsedPublicKey owner_key;
    wire::BlockView block;
    crypto::Blake3Digest block_digest{};
    const flatbuffers::Vector<flatbuffers::Offset<schema::SessionProof>>* proofs = nullptr;  // 2 to 13
    std::optional<std::string_view> target;                                                  // final-recipient stage
    std::optional<std::span<const std::uint8_t>> circuit_hop;                                // hop stage
    korvane::wire::AlignedBytes storage;
};

// What an owner prepares before encoding.
struct SessionRoute {
    std::string owner;
    wire::BlockView block;
    std::vector<Bytes32> session_ids;
    std::span<const std::uint8_t> original_route;  // borrows from `block`
};

// Where a receiver stands on the envelope's way, and so which recipient
// field the envelope must carry: the final recipient with this identity
// text (a target equal to it, no first-hop field), or the circuit's first
// hop (a first-hop field and no target; unless the route check is skipped,
// equal to the block's one immutable route entry).
struct RecipientStage {
    struct Recipient {
        // Shared with the receiving view's copy of the text.
        platform::text::SharedText identity;
    };
    struct FirstHop {
        bool skip_route_check = false;
    };
    using Kind = std::variant<Recipient, FirstHop>;
    Kind stage;
};

// InvalidRecipientStage when the envelope's fields do not fit the stage;
// FirstHopMismatch when a first hop's field differs from the block route.
std::expected<void, SessionEnvelopeError> check_recipient_stage(const SessionEnvelope& envelope,
                                                                const RecipientStage& stage);

// The block checks shared by the decoder and new_session_route: size,
// verification (depth 2, 2 tables), author equal to the owner, exactly one
// non-empty original route.
std::expected<wire::BlockView, SessionEnvelopeError> check_session_block(std::string_view owner_text,
                                                                         std::span<const std::uint8_t> block_bytes);

// The envelope's buffer comes from `buffers` when given (a pool it goes
// back to when the finished buffer is destroyed), else from the heap.
std::expected<korvane::wire::FinishedBuffer, SessionEnvelopeError> encode_session_envelope(
    std::string_view owner, std::span<const std::uint8_t> block, std::span<const SessionProofFields> proofs,
    std::optional<std::string_view> target, std::optional<std::span<const std::uint8_t>> circuit_hop,
    flatbuffers::Allocator* buffers = nullptr);

// Nothing (and no error) when the buffer carries no session authentication.
std::expected<std::optional<SessionEnvelope>, SessionEnvelopeError> decode_session_envelope(
    std::span<const std::uint8_t> buffer);

std::expected<SessionRoute, SessionEnvelopeError> new_session_route(const crypto::ParsedPublicKey& owner_key,
                                                                    std::span<const std::uint8_t> block,
                                                                    std::span<const Bytes32> session_ids);

// The checks of new_session_route without its copies: the block's original
// route (borrowing from `block`) once the block and the session ids pass.
std::expected<std::span<const std::uint8_t>, SessionEnvelopeError> check_session_route(
    const crypto::ParsedPublicKey& owner_key, std::span<const std::uint8_t> block,
    std::span<const Bytes32> session_ids);

// The fields of one verified SessionProof table; a missing sequence reads as 0.
std::expected<SessionProofFields, SessionEnvelopeError> read_session_proof(const schema::SessionProof& proof);

// The endpoint's proof: the last of the envelope's proofs.
std::expected<SessionProofFields, SessionEnvelopeError> endpoint_proof(const SessionEnvelope& envelope);

}  // namespace korvane::relay::session
