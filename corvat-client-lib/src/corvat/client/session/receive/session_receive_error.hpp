// Why a received session packet or peer-session control was refused, or an
// authenticated packet not delivered: the receive path's own checks with
// their fixed texts, and the errors of the session, envelope, timing,
// pacing and proof-of-work code beneath it, shown as those give them. The
// stream-batch reader logs a refusal as "SESSION DROP: " and this text.
#pragma once

#include <string>
#include <variant>

#include "corvat/client/download_pacing/download_pacing_error.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/pow/policy_error.hpp"
#include "relay/session/peer_session_error.hpp"
#include "relay/session/session_envelope_error.hpp"
#include "relay/session/session_establishment_error.hpp"

namespace korvane::corvat::client {

struct SessionReceiveError {
    // The recipient stage or the endpoint proof of the envelope.
    struct Envelope {
        relay::session::SessionEnvelopeError error;
    };
    struct OwnerDenied {};
    struct TimestampOutsideTolerance {};
    // No such session, or it expired.
    struct PeerSession {
        relay::session::PeerSessionError error;
    };
    struct BindingMismatch {};
    // The block's difficulty is missing or out of bounds.
    struct Difficulty {
        std::string text;
    };
    struct ProofOfWorkInvalid {};
    // The endpoint proof, the opening or the commit under the session.
    struct Authentication {
        relay::session::SessionEstablishmentError error;
    };
    struct PayloadMissing {};
    // The block's signed timestamp gives no delivery deadline.
    struct SignedTiming {
        relay::circuit::SignedTimingError error;
    };
    struct DownloadAdmissionExpired {};
    struct DownloadPacing {
        DownloadPacingError error;
    };
    struct ExpiredBeforeDelivery {};
    struct ControlOwnerDenied {};
    struct ControlRouting {};
    // The identity's proof-of-work policy could not be built: why.
    struct PowPolicyUnavailable {
        std::string text;
    };
    struct PowPolicy {
        relay::pow::PowPolicyError error;
    };
    struct ControlPayloadMissing {};
    // `text`: the payload opener's.
    struct ControlDecryption {
        std::string text;
    };

    using Kind =
        std::variant<Envelope, OwnerDenied, TimestampOutsideTolerance, PeerSession, BindingMismatch, Difficulty,
                     ProofOfWorkInvalid, Authentication, PayloadMissing, SignedTiming, DownloadAdmissionExpired,
                     DownloadPacing, ExpiredBeforeDelivery, ControlOwnerDenied, ControlRouting, PowPolicyUnavailable,
                     PowPolicy, ControlPayloadMissing, ControlDecryption>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const SessionReceiveError& error);
std::string debug_form(const SessionReceiveError& error);

}  // namespace korvane::corvat::client
