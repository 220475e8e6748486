#include "relay/session/session_envelope_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::session {

namespace {

namespace diag = platform::diag;
using E = SessionEnvelopeError;

std::string over(std::string_view prefix, std::uint64_t actual, std::uint64_t limit) {
    return std::string(prefix) + std::to_string(actual) + " > " + std::to_string(limit);
}

std::string display(const E::EnvelopeTooLarge& k) {
    return over("Session envelope exceeds the receive limit: ", k.actual, k.limit);
}
std::string display(const E::MalformedEnvelope& k) {
    return "Malformed session envelope: " + k.text;
}
std::string display(const E::MissingOwner&) {
    return "Session envelope owner is missing";
}
std::string display(const E::InvalidOwner&) {
    return "Session envelope owner is invalid";
}
std::string display(const E::MissingBlock&) {
    return "Session envelope block is missing";
}
std::string display(const E::BlockTooLarge& k) {
    return over("Session envelope block exceeds the block limit: ", k.actual, k.limit);
}
std::string display(const E::MalformedBlock& k) {
    return "Malformed session envelope block: " + k.text;
}
std::string display(const E::OwnerMismatch&) {
    return "Session envelope owner does not match the block author";
}
std::string display(const E::InvalidOriginalRoute&) {
    return "Session envelope block must contain exactly one original route";
}
std::string display(const E::EmptyOriginalRoute&) {
    return "Session envelope original route is empty";
}
std::string display(const E::InvalidProofCount& k) {
    return "Session envelope has an invalid proof count: " + std::to_string(k.count);
}
std::string display(const E::InvalidSessionIdLength& k) {
    return "Session envelope proof has an invalid session ID length: " + std::to_string(k.length);
}
std::string display(const E::InvalidTagLength& k) {
    return "Session envelope proof has an invalid tag length: " + std::to_string(k.length);
}
std::string display(const E::DuplicateSessionId&) {
    return "Session envelope contains a duplicate session ID";
}
std::string display(const E::MissingEndpointProof&) {
    return "Session envelope endpoint proof is missing";
}
std::string display(const E::LegacyAuthenticationFields&) {
    return "Session envelope contains legacy authentication fields";
}
std::string display(const E::InvalidRecipientStage&) {
    return "Session envelope recipient fields are invalid for the recipient stage";
}
std::string display(const E::FirstHopMismatch&) {
    return "Session envelope first hop does not match the immutable block route";
}
std::string display(const E::SizeOverflow&) {
    return "Session envelope size calculation overflowed";
}

std::string sizes(std::string_view name, std::uint64_t actual, std::uint64_t limit) {
    return diag::Record(name).field("actual", diag::number(actual)).field("limit", diag::number(limit)).str();
}

std::string debug(const E::EnvelopeTooLarge& k) {
    return sizes("EnvelopeTooLarge", k.actual, k.limit);
}
std::string debug(const E::MalformedEnvelope& k) {
    return diag::tuple("MalformedEnvelope", diag::quoted(k.text));
}
std::string debug(const E::MissingOwner&) {
    return "MissingOwner";
}
std::string debug(const E::InvalidOwner&) {
    return "InvalidOwner";
}
std::string debug(const E::MissingBlock&) {
    return "MissingBlock";
}
std::string debug(const E::BlockTooLarge& k) {
    return sizes("BlockTooLarge", k.actual, k.limit);
}
std::string debug(const E::MalformedBlock& k) {
    return diag::tuple("MalformedBlock", diag::quoted(k.text));
}
std::string debug(const E::OwnerMismatch&) {
    return "OwnerMismatch";
}
std::string debug(const E::InvalidOriginalRoute&) {
    return "InvalidOriginalRoute";
}
std::string debug(const E::EmptyOriginalRoute&) {
    return "EmptyOriginalRoute";
}
std::string debug(const E::InvalidProofCount& k) {
    return diag::tuple("InvalidProofCount", diag::number(k.count));
}
std::string debug(const E::InvalidSessionIdLength& k) {
    return diag::tuple("InvalidSessionIdLength", diag::number(k.length));
}
std::string debug(const E::InvalidTagLength& k) {
    return diag::tuple("InvalidTagLength", diag::number(k.length));
}
std::string debug(const E::DuplicateSessionId&) {
    return "DuplicateSessionId";
}
std::string debug(const E::MissingEndpointProof&) {
    return "MissingEndpointProof";
}
std::string debug(const E::LegacyAuthenticationFields&) {
    return "LegacyAuthenticationFields";
}
std::string debug(const E::InvalidRecipientStage&) {
    return "InvalidRecipientStage";
}
std::string debug(const E::FirstHopMismatch&) {
    return "FirstHopMismatch";
}
std::string debug(const E::SizeOverflow&) {
    return "SizeOverflow";
}

}  // namespace

std::string to_string(const SessionEnvelopeError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string debug_form(const SessionEnvelopeError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::relay::session
