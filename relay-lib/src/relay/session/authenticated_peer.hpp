// Who sent a received peer-session control: the identity the receive path
// proved, the verified signer of the command-37 envelope that carried it.
// The peer-session manager takes the sender only in this form, because the
// per-peer limits of its registry and the sessions it binds to that peer
// rest on it; no field of the control itself, nor any other unchecked
// bytes, can stand in for it. Only `verify_peer_control_envelope` makes
// one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "relay/crypto/identity_key.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

namespace korvane::relay::session {

struct PeerControlEnvelope;
struct PeerControlEnvelopeError;

std::expected<PeerControlEnvelope, PeerControlEnvelopeError> verify_peer_control_envelope(
    std::span<const std::uint8_t> envelope_bytes);

class AuthenticatedPeer {
public:
    const crypto::PublicKeyBytes& identity() const { return key_.bytes(); }
    // The identity text of `identity()`.
    const std::string& text() const { return text_; }

private:
    explicit AuthenticatedPeer(const crypto::ParsedPublicKey& key) : key_(key), text_(key.text()) {}
    friend std::expected<PeerControlEnvelope, PeerControlEnvelopeError> verify_peer_control_envelope(
        std::span<const std::uint8_t> envelope_bytes);

    crypto::ParsedPublicKey key_;
    std::string text_;
};

// A command-37 envelope that passed the signed-envelope check, with its
// signer. What its block carries (the control, as the carrier packed it)
// is the caller's to read.
struct PeerControlEnvelope {
    AuthenticatedPeer sender;
    wire::VerifiedSignedEnvelope envelope;
};

struct PeerControlEnvelopeError {
    enum class Kind : std::uint8_t {
        Envelope,               // `envelope`: why the signed-envelope check refused it
        NotPeerSessionControl,  // signed, but not under a signed command 37
    };
    Kind kind;
    std::optional<wire::SignedEnvelopeError> envelope{};
};

std::string message(const PeerControlEnvelopeError& error);

}  // namespace korvane::relay::session
