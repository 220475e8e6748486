// Refusals of the bandwidth manager's per-identity policy, and the errors of
// adopting a bandwidth assignment that a relay sent. Both are logged and
// reported by their text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvane::relay {

using Work = unsigned __int128;

// `kind` holds one refusal at a time. The empty alternatives say all they have to say by their
// type; the others also carry the values or text behind the refusal.
struct IdentityPolicyError {
    struct Disabled {};
    struct InvalidAdvertisement {};
    struct IdentityCapacityExhausted {};
    struct IdentityNotRegistered {};
    struct ChannelClosed {};
    struct InvalidDifficulty {
        std::string text;
    };
    struct ModeMismatch {};
    // `std::to_string` has no overload for 128-bit integers, so printing these amounts needs
    // another conversion.
    struct Underworked {
        Work claimed;
        Work required;
    };
    // `std::uint8_t` is a character type to streams: a length of 65 would print as "A" unless it
    // is widened first.
    struct HashLengthBelowPolicy {
        std::uint8_t claimed;
        std::uint8_t required;
    };
    struct AssignmentAboveMaximum {
        Work assigned;
        Work maximum;
    };
    struct StateUnavailable {};
    struct InvalidIdentityPolicy {
        std::string text;
    };
    struct IdentityPolicyCapacityExhausted {};
    struct UnrepresentableIdentityExpiry {};

    using Kind = std::variant<Disabled, InvalidAdvertisement, IdentityCapacityExhausted,
                              IdentityNotRegistered, ChannelClosed, InvalidDifficulty, ModeMismatch,
                              Underworked, HashLengthBelowPolicy, AssignmentAboveMaximum,
                              StateUnavailable, InvalidIdentityPolicy,
                              IdentityPolicyCapacityExhausted, UnrepresentableIdentityExpiry>;
    // A default-constructed error holds the first alternative, `Disabled`, so the order of the
    // list decides what an unset error means.
    Kind kind;
};

std::string to_string(const IdentityPolicyError& error);
std::string debug_form(const IdentityPolicyError& error);

struct AssignmentAdoptionError {
    // The assignment breaks this identity's policy, which is revoked.
    struct OutOfBounds {
        IdentityPolicyError error;
    };
    // Keeps both numbers, so the text can show what arrived beside what was already adopted.
    struct Stale {
        std::uint64_t received;
        std::uint64_t adopted;
    };
    struct Superseded {};
    struct Unavailable {
        std::string text;
    };

    using Kind = std::variant<OutOfBounds, Stale, Superseded, Unavailable>;
    // Left unset, this is `OutOfBounds` around a `Disabled` policy error, not an empty state.
    Kind kind;
};

std::string to_string(const AssignmentAdoptionError& error);
std::string debug_form(const AssignmentAdoptionError& error);

}  // namespace korvane::relay
