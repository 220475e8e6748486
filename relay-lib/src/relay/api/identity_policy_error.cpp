/*
 * Renders an IdentityPolicyError as one of two texts: a readable sentence, or a debug form naming
 * the alternative and its values. Both public functions visit `error.kind`, and overload
 * resolution on the held alternative picks the matching `display` or `debug` function. Each set
 * must therefore cover every alternative of `Kind`; none converts to another, so a missing
 * overload fails to compile. No state is kept between calls.
 */
#include "relay/api/identity_policy_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::api {

namespace {

namespace diag = platform::diag;
using P = IdentityPolicyError;

// First alternative of `Kind`, so a value-initialized error also reads as this text.
std::string display(const P::Disabled&) {
    return "bandwidth management is disabled";
}
std::string display(const P::InvalidAdvertisement&) {
    return "advertised client bandwidth must be greater than zero";
}
std::string display(const P::IdentityCapacityExhausted&) {
    return "bandwidth identity capacity is exhausted";
}
std::string display(const P::IdentityNotRegistered&) {
    return "bandwidth identity is not registered";
}
std::string display(const P::ChannelClosed&) {
    return "bandwidth channel is closed";
}
// `text` is appended unchanged, so an empty one leaves the message ending in a colon and a space;
// the debug form quotes it instead.
std::string display(const P::InvalidDifficulty& k) {
    return "invalid proof-of-work difficulty: " + k.text;
}
std::string display(const P::ModeMismatch&) {
    return "proof-of-work mode differs from the bandwidth policy";
}
std::string display(const P::Underworked& k) {
    return "proof-of-work is below bandwidth policy: claimed " + diag::u128(k.claimed) + ", required " +
           diag::u128(k.required);
}
std::string display(const P::HashLengthBelowPolicy& k) {
    return "proof-of-work hash length is below bandwidth policy: claimed " + diag::number(k.claimed) + ", required " +
           diag::number(k.required);
}
// Here the refused value comes first and its upper bound second, whereas the two "below policy"
// messages end with a lower bound.
std::string display(const P::AssignmentAboveMaximum& k) {
    return "bandwidth assignment work " + diag::u128(k.assigned) + " exceeds the maximum scaled work " +
           diag::u128(k.maximum);
}
std::string display(const P::StateUnavailable&) {
    return "bandwidth manager state is unavailable";
}
std::string display(const P::InvalidIdentityPolicy& k) {
    return "invalid identity bandwidth policy: " + k.text;
}
std::string display(const P::IdentityPolicyCapacityExhausted&) {
    return "identity bandwidth policy capacity is exhausted";
}
std::string display(const P::UnrepresentableIdentityExpiry&) {
    return "identity bandwidth policy expiry cannot be represented by the local clock";
}

// Shared by the alternatives that hold two values. Values arrive already rendered, so each caller
// picks the `diag` function that fits its field type. Keep the name, value, name, value order: a
// string converts to `string_view` and a literal to `std::string`, so a swapped pair would still
// compile.
std::string pair(std::string_view name, std::string_view a, const std::string& first, std::string_view b,
                 const std::string& second) {
    return diag::Record(name).field(a, first).field(b, second).str();
}

std::string debug(const P::Disabled&) {
    return "Disabled";
}
std::string debug(const P::InvalidAdvertisement&) {
    return "InvalidAdvertisement";
}
std::string debug(const P::IdentityCapacityExhausted&) {
    return "IdentityCapacityExhausted";
}
std::string debug(const P::IdentityNotRegistered&) {
    return "IdentityNotRegistered";
}
std::string debug(const P::ChannelClosed&) {
    return "ChannelClosed";
}
std::string debug(const P::InvalidDifficulty& k) {
    return diag::tuple("InvalidDifficulty", diag::quoted(k.text));
}
std::string debug(const P::ModeMismatch&) {
    return "ModeMismatch";
}
std::string debug(const P::Underworked& k) {
    return pair("Underworked", "claimed", diag::u128(k.claimed), "required", diag::u128(k.required));
}
std::string debug(const P::HashLengthBelowPolicy& k) {
    return pair("HashLengthBelowPolicy", "claimed", diag::number(k.claimed), "required", diag::number(k.required));
}
std::string debug(const P::AssignmentAboveMaximum& k) {
    return pair("AssignmentAboveMaximum", "assigned", diag::u128(k.assigned), "maximum", diag::u128(k.maximum));
}
std::string debug(const P::StateUnavailable&) {
    return "StateUnavailable";
}
std::string debug(const P::InvalidIdentityPolicy& k) {
    return diag::tuple("InvalidIdentityPolicy", diag::quoted(k.text));
}
std::string debug(const P::IdentityPolicyCapacityExhausted&) {
    return "IdentityPolicyCapacityExhausted";
}
std::string debug(const P::UnrepresentableIdentityExpiry&) {
    return "UnrepresentableIdentityExpiry";
}

}  // namespace

// The generic lambda is instantiated for every alternative; `std::visit` throws
// `std::bad_variant_access` if a failed assignment left the variant valueless.
std::string to_string(const IdentityPolicyError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}
std::string debug_form(const IdentityPolicyError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::relay::api
