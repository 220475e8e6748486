// Why a relay channel could not be set up, authenticated for an identity or
// probed: the fixed failures of the channel handshake, of the check of the
// relay's answer and of the liveness probe, and the refusals of the
// operations they rest on (the exporter binding, the handshake codec, proof
// of work, the stream exchange, the bandwidth installer), carried as their
// own texts. The relay pool and the announcement pass post these texts.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::corvat::client::relay_channel {

struct RelayChannelError {
    enum class Kind : std::uint8_t {
        ChannelIdentityMismatch,
        TransportNotConnected,
        TransportUnavailable,
        RelayIdentityLockPoisoned,  // kept for its text; C++ locks are not poisoned
        RelayIdentityUnavailable,
        DifferentRelay,
        ConnectionDisappeared,
        ResponseTimedOut,
        ResponseEmpty,
        EnvelopeSignatureInvalid,
        BlockProofOrTimestampInvalid,
        HandshakeIncomplete,
        ProbeTimedOut,
        ProbeIdentityChanged,
        Binding,       // `text`: the exporter binding's refusal
        Handshake,     // `text`: the channel handshake codec's refusal
        ProofOfWork,   // `text`: the difficulty's, the policy's or the producer's refusal
        Stream,        // `text`: the stream exchange's failure
        Verification,  // `text`: the verification job did not return
        Bandwidth,     // `text`: the bandwidth installer's refusal
    };

    Kind kind;
    std::string text{};

    std::string message() const;
    friend bool operator==(const RelayChannelError&, const RelayChannelError&) = default;
};

std::string debug_form(const RelayChannelError& error);

}  // namespace korvane::corvat::client::relay_channel
