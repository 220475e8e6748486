/*
 * Renders an AssignmentAdoptionError as a sentence or a debug form by visiting its variant, with
 * one overload per alternative in each set.
 */
#include "relay/circuit/assignment_adoption_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::circuit {

namespace {

namespace diag = platform::diag;
using A = AssignmentAdoptionError;

// The nested policy error supplies the end of the sentence; its `to_string` lives in the `api`
// namespace and is found through the argument's type.
std::string display(const A::OutOfBounds& k) {
    return "assignment is outside the authenticated bounds; this identity's policy was revoked: " + to_string(k.error);
}
// Received 3 with adopted 5 reads "assignment generation 3 precedes adopted generation 5".
std::string display(const A::Stale& k) {
    return "assignment generation " + std::to_string(k.received) + " precedes adopted generation " +
           std::to_string(k.adopted);
}
std::string display(const A::Superseded&) {
    return "assignment belongs to a connection superseded by a newer one";
}
std::string display(const A::Unavailable& k) {
    return "assignment could not be installed: " + k.text;
}

// Nests the policy error's debug form unquoted, since it is already structured text, unlike the
// free text of `Unavailable`.
std::string debug(const A::OutOfBounds& k) {
    return diag::tuple("OutOfBounds", debug_form(k.error));
}
std::string debug(const A::Stale& k) {
    return diag::Record("Stale")
        .field("received", diag::number(k.received))
        .field("adopted", diag::number(k.adopted))
        .str();
}
std::string debug(const A::Superseded&) {
    return "Superseded";
}
std::string debug(const A::Unavailable& k) {
    return diag::tuple("Unavailable", diag::quoted(k.text));
}

}  // namespace

std::string to_string(const AssignmentAdoptionError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}
std::string debug_form(const AssignmentAdoptionError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::relay::circuit
