// Why the registry of established and pending peer sessions refused an
// operation. The peer-session error shows its text unchanged.
#pragma once

#include "relay/session/session_establishment_error.hpp"

#include <string>
#include <variant>

namespace korvane::relay::session {

struct SessionRegistryError {
    struct InvalidLimits {};
    struct Capacity {};
    struct OwnerCapacity {};
    struct AlreadyEstablished {};
    struct UnknownPending {};
    struct UnknownSession {};
    struct DuplicateSession {};
    struct StateUnavailable {};
    struct Authentication {
        SessionEstablishmentError error;
    };

    using Kind = std::variant<InvalidLimits, Capacity, OwnerCapacity, AlreadyEstablished, UnknownPending,
                              UnknownSession, DuplicateSession, StateUnavailable, Authentication>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const SessionRegistryError& error);
std::string debug_form(const SessionRegistryError& error);

}  // namespace korvane::relay::session
