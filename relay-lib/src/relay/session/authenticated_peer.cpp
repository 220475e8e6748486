#include "relay/session/authenticated_peer.hpp"

#include "relay/protocol/constants.hpp"

namespace korvane::relay::session {

std::string message(const PeerControlEnvelopeError& error) {
    if (error.kind == PeerControlEnvelopeError::Kind::Envelope && error.envelope) {
        return wire::message(*error.envelope);
    }
    return "envelope carries no signed peer session control";
}

std::expected<PeerControlEnvelope, PeerControlEnvelopeError> verify_peer_control_envelope(
    std::span<const std::uint8_t> envelope_bytes) {
    auto verified = wire::verify_signed_envelope(envelope_bytes);
    if (!verified) {
        return std::unexpected(
            PeerControlEnvelopeError{.kind = PeerControlEnvelopeError::Kind::Envelope, .envelope = verified.error()});
    }
    if (verified->command_state != wire::CommandState::VerifiedCommand ||
        verified->envelope.cmd != protocol::kPeerSessionControlCommand) {
        return std::unexpected(PeerControlEnvelopeError{.kind = PeerControlEnvelopeError::Kind::NotPeerSessionControl});
    }
    AuthenticatedPeer sender(verified->signer);
    return PeerControlEnvelope{std::move(sender), std::move(*verified)};
}

}  // namespace korvane::relay::session
