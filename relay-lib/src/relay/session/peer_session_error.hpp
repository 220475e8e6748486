// Why an end-to-end peer session could not be set up or used: its target,
// its control exchange, capacity, or the session authentication and
// registry beneath it. The control message reader raises its control kinds;
// the peer-session handling raises the rest.
#pragma once

#include "relay/session/session_establishment_error.hpp"
#include "relay/session/session_registry_error.hpp"

#include <memory>
#include <string>
#include <variant>

namespace korvane::relay::session {

struct PeerSessionError {
    struct InvalidPeer {};
    struct SelfPeer {};
    struct MalformedControl {};
    struct ControlTooLarge {};
    struct UnexpectedControl {};
    struct Capacity {};
    struct SetupBusy {};
    struct Timeout {};
    struct Cancelled {};
    struct StateUnavailable {};
    struct Transport {
        std::string text;
    };
    // The nested errors are shared: one failure may end several waiters.
    struct Authentication {
        std::shared_ptr<const SessionEstablishmentError> error;
    };
    struct Registry {
        std::shared_ptr<const SessionRegistryError> error;
    };

    using Kind = std::variant<InvalidPeer, SelfPeer, MalformedControl, ControlTooLarge, UnexpectedControl, Capacity,
                              SetupBusy, Timeout, Cancelled, StateUnavailable, Transport, Authentication, Registry>;
    Kind kind;

    static PeerSessionError authentication(SessionEstablishmentError error) {
        return {Authentication{std::make_shared<const SessionEstablishmentError>(std::move(error))}};
    }
    static PeerSessionError registry(SessionRegistryError error) {
        return {Registry{std::make_shared<const SessionRegistryError>(std::move(error))}};
    }

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const PeerSessionError& error);
std::string debug_form(const PeerSessionError& error);

}  // namespace korvane::relay::session
