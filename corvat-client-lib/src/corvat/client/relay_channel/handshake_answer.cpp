/*
 * Turns the raw bytes of a relay's answer into a verified result through a chain of checks in
 * which each step works on what the one before it accepted. The envelope's signature comes first,
 * then the block inside it, then the handshake inside the block. Each failure returns at once with
 * its own kind, and the result is assembled only at the end.
 */
#include "corvat/client/relay_channel/handshake_answer.hpp"

#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::corvat::client::relay_channel {

namespace {

namespace api = relay::api;
namespace wire = relay::wire;
using Kind = RelayChannelError::Kind;

std::unexpected<RelayChannelError> refuse(Kind kind, std::string text = {}) {
    return std::unexpected(RelayChannelError{kind, std::move(text)});
}

}  // namespace

std::expected<VerifiedRelayAnswer, RelayChannelError> verify_handshake_answer(std::span<const std::uint8_t> answer,
                                                                              const AnswerExpectation& expected) {
    auto view = wire::decode_envelope_checked(answer);
    if (!view) return refuse(Kind::EnvelopeSignatureInvalid);
    auto verified = wire::verify_signed_digest(std::move(*view));
    if (!verified) return refuse(Kind::EnvelopeSignatureInvalid);

    // A block that cannot be read has no proof to check.
    const auto block = wire::parse_block_view(verified->view.data);
    if (!block || !wire::block_has_valid_proof(*block) ||
        !relay::circuit::signed_timestamp_in_tolerance(block->timestamp())) {
        return refuse(Kind::BlockProofOrTimestampInvalid);
    }

    auto checked =
        api::verify_relay_handshake_answer(*verified, *block, expected.connection, expected.local_identity,
                                           std::nullopt, api::ChannelHandshakeRole::Relay, expected.challenge);
    // Two layers can fail here: an empty outer value means the block held no handshake, while an
    // inner error is the codec's refusal and carries its text.
    if (!checked) return refuse(Kind::HandshakeIncomplete);
    if (!*checked) return refuse(Kind::Handshake, api::message(checked->error()));

    auto carrier = wire::Block::from_bytes(verified->view.data);
    if (!carrier) return refuse(Kind::Handshake, std::move(carrier.error()));
    // Copied out before the handshake is moved into the result below; the handshake keeps its own
    // copy of the assignment.
    auto assignment = (*checked)->handshake.initial_bandwidth_assignment;
    return VerifiedRelayAnswer{
        .relay_identity = std::move((*checked)->identity),
        .handshake = std::move((*checked)->handshake),
        .carrier = std::move(*carrier),
        .assignment = std::move(assignment),
    };
}

}  // namespace korvane::corvat::client::relay_channel
