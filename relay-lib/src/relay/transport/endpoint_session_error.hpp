// Why a session packet could not be built or accepted at its end point: its
// owner, role or recipient does not fit, its route could not be built, or
// the session authentication, the envelope checks or the proof-of-work
// producer beneath it failed.
#pragma once

#include "relay/pow/producer.hpp"
#include "relay/session/session_envelope_error.hpp"
#include "relay/session/session_establishment_error.hpp"

#include <string>
#include <variant>

namespace korvane::relay::transport {

struct EndpointSessionError {
    struct OwnerMismatch {};
    struct InvalidEndpointRole {};
    struct RecipientMismatch {};
    struct Route {
        std::string text;
    };
    struct Authentication {
        session::SessionEstablishmentError error;
    };
    struct Envelope {
        session::SessionEnvelopeError error;
    };
    struct Producer {
        pow::PowProducerError error;
    };

    using Kind =
        std::variant<OwnerMismatch, InvalidEndpointRole, RecipientMismatch, Route, Authentication, Envelope, Producer>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

// The nested kinds show their error's text alone, with no prefix.
std::string endpoint_session_error_text(const EndpointSessionError& error);
std::string to_string(const EndpointSessionError& error);
std::string debug_form(const EndpointSessionError& error);

}  // namespace korvane::relay::transport
