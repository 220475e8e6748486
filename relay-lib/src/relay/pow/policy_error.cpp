/*
 * Builds the tagged error values and renders them in two ways, as a sentence and as a structured
 * debug form. Each factory sets the kind and just the fields that kind uses, and both renderers
 * switch on the kind and read those same fields. A new kind therefore needs a case in both
 * switches.
 */
#include "relay/pow/policy_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::pow {

namespace diag = platform::diag;

PowPolicyError PowPolicyError::invalid_policy(std::string text) {
    // Fields left out keep their defaults, an empty text and zero numbers, so the defaulted
    // equality is not upset by fields that the kind does not use.
    return {.kind = Kind::InvalidPolicy, .text = std::move(text)};
}

PowPolicyError PowPolicyError::invalid_claim(std::string text) {
    return {.kind = Kind::InvalidClaim, .text = std::move(text)};
}

PowPolicyError PowPolicyError::handshake_role_required() {
    return {.kind = Kind::HandshakeRoleRequired};
}

PowPolicyError PowPolicyError::mode_mismatch() {
    return {.kind = Kind::ModeMismatch};
}

PowPolicyError PowPolicyError::hash_length_below_minimum(std::uint8_t claimed, std::uint8_t required) {
    // The 8-bit lengths widen to Work without loss, which lets both below-minimum kinds share one
    // pair of fields.
    return {.kind = Kind::HashLengthBelowMinimum, .claimed = claimed, .required = required};
}

PowPolicyError PowPolicyError::work_below_minimum(Work claimed, Work required) {
    return {.kind = Kind::WorkBelowMinimum, .claimed = claimed, .required = required};
}

std::string message(const PowPolicyError& error) {
    using Kind = PowPolicyError::Kind;
    switch (error.kind) {
        case Kind::InvalidPolicy: return fmt::format("invalid configured proof-of-work policy: {}", error.text);
        case Kind::InvalidClaim: return fmt::format("invalid claimed proof-of-work difficulty: {}", error.text);
        case Kind::HandshakeRoleRequired: return "handshake role is required for the handshake command";
        case Kind::ModeMismatch: return "proof-of-work mode differs from the required policy";
        case Kind::HashLengthBelowMinimum:
            return fmt::format("claimed proof-of-work hash length {} is below required {}", diag::u128(error.claimed),
                               diag::u128(error.required));
        case Kind::WorkBelowMinimum:
            return fmt::format("claimed proof-of-work {} is below required {}", diag::u128(error.claimed),
                               diag::u128(error.required));
    }
    // Reached only by a kind value outside the enumerators, since each case above returns.
    return {};
}

std::string debug_form(const PowPolicyError& error) {
    using Kind = PowPolicyError::Kind;
    // Both below-minimum kinds print the same two fields, so only the record name varies.
    // Capturing error by reference is fine because the lambda is called before this function
    // returns.
    const auto bounds = [&](std::string_view name) {
        return diag::Record(name)
            .field("claimed", diag::u128(error.claimed))
            .field("required", diag::u128(error.required))
            .str();
    };
    switch (error.kind) {
        case Kind::InvalidPolicy: return diag::tuple("InvalidPolicy", diag::quoted(error.text));
        case Kind::InvalidClaim: return diag::tuple("InvalidClaim", diag::quoted(error.text));
        case Kind::HandshakeRoleRequired: return "HandshakeRoleRequired";
        case Kind::ModeMismatch: return "ModeMismatch";
        case Kind::HashLengthBelowMinimum: return bounds("HashLengthBelowMinimum");
        case Kind::WorkBelowMinimum: return bounds("WorkBelowMinimum");
    }
    return {};
}

}  // namespace korvane::relay::pow
