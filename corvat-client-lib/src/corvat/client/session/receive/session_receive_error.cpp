/*
 * Renders a refusal in two forms: a sentence for people and a form that names the alternative. The
 * public functions visit the variant and let overload resolution choose the matching display or
 * debug function. Each alternative of Kind needs one overload of both, declared above the public
 * functions, or the visit does not compile.
 */
#include "corvat/client/session/receive/session_receive_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::corvat::client {

namespace {

namespace diag = platform::diag;
namespace session = relay::session;
using E = SessionReceiveError;

// Passes the inner text on without a prefix, so this form does not show that the envelope check
// produced it; the debug form does.
std::string display(const E::Envelope& k) {
    return session::to_string(k.error);
}
std::string display(const E::OwnerDenied&) {
    return "session packet owner is denied by access policy";
}
std::string display(const E::TimestampOutsideTolerance&) {
    return "session packet timestamp is outside tolerance";
}
std::string display(const E::PeerSession& k) {
    return session::to_string(k.error);
}
std::string display(const E::BindingMismatch&) {
    return "session packet binding does not match its owner or recipient";
}
// The text is whatever error reading the block's difficulty gave, for packets and controls alike.
std::string display(const E::Difficulty& k) {
    return k.text;
}
std::string display(const E::ProofOfWorkInvalid&) {
    return "session packet proof of work is invalid";
}
// Covers a failed endpoint proof and a failed opening; only the inner message tells them apart.
std::string display(const E::Authentication& k) {
    return k.error.message();
}
std::string display(const E::PayloadMissing&) {
    return "session packet payload is missing";
}
// The receive functions do not return this kind; like the download and expiry kinds below, it
// concerns a packet already opened and waiting for delivery.
std::string display(const E::SignedTiming& k) {
    return std::string(relay::circuit::to_string(k.error));
}
std::string display(const E::DownloadAdmissionExpired&) {
    return "assigned download rate admission expired";
}
std::string display(const E::DownloadPacing& k) {
    return std::string(to_string(k.error));
}
std::string display(const E::ExpiredBeforeDelivery&) {
    return "authenticated session expired before download delivery";
}
std::string display(const E::ControlOwnerDenied&) {
    return "peer session control owner is denied by access policy";
}
// Also the text for a control whose block could not be parsed.
std::string display(const E::ControlRouting&) {
    return "peer session control routing or identity is invalid";
}
// For a context with no policy at all this reads "no proof-of-work policy".
std::string display(const E::PowPolicyUnavailable& k) {
    return k.text;
}
std::string display(const E::PowPolicy& k) {
    return relay::pow::message(k.error);
}
std::string display(const E::ControlPayloadMissing&) {
    return "peer session control payload is missing";
}
// The prefix names the failing step, since the stored text is only the opener's message.
std::string display(const E::ControlDecryption& k) {
    return "peer session control decryption failed: " + k.text;
}

std::string debug(const E::Envelope& k) {
    return diag::tuple("Envelope", session::debug_form(k.error));
}
std::string debug(const E::OwnerDenied&) {
    return "OwnerDenied";
}
std::string debug(const E::TimestampOutsideTolerance&) {
    return "TimestampOutsideTolerance";
}
std::string debug(const E::PeerSession& k) {
    return diag::tuple("PeerSession", session::debug_form(k.error));
}
std::string debug(const E::BindingMismatch&) {
    return "BindingMismatch";
}
// Difficulty and PowPolicyUnavailable both display bare text, so the name here is what separates
// them in a log.
std::string debug(const E::Difficulty& k) {
    return diag::tuple("Difficulty", diag::quoted(k.text));
}
std::string debug(const E::ProofOfWorkInvalid&) {
    return "ProofOfWorkInvalid";
}
std::string debug(const E::Authentication& k) {
    return diag::tuple("Authentication", k.error.debug_form());
}
std::string debug(const E::PayloadMissing&) {
    return "PayloadMissing";
}
std::string debug(const E::SignedTiming& k) {
    return diag::tuple("SignedTiming", relay::circuit::debug_form(k.error));
}
std::string debug(const E::DownloadAdmissionExpired&) {
    return "DownloadAdmissionExpired";
}
std::string debug(const E::DownloadPacing& k) {
    return diag::tuple("DownloadPacing", debug_form(k.error));
}
std::string debug(const E::ExpiredBeforeDelivery&) {
    return "ExpiredBeforeDelivery";
}
std::string debug(const E::ControlOwnerDenied&) {
    return "ControlOwnerDenied";
}
std::string debug(const E::ControlRouting&) {
    return "ControlRouting";
}
std::string debug(const E::PowPolicyUnavailable& k) {
    return diag::tuple("PowPolicyUnavailable", diag::quoted(k.text));
}
std::string debug(const E::PowPolicy& k) {
    return diag::tuple("PowPolicy", relay::pow::debug_form(k.error));
}
std::string debug(const E::ControlPayloadMissing&) {
    return "ControlPayloadMissing";
}
std::string debug(const E::ControlDecryption& k) {
    return diag::tuple("ControlDecryption", diag::quoted(k.text));
}

}  // namespace

// The visit throws std::bad_variant_access if the variant is valueless, which can only follow an
// exception while a kind was being replaced.
std::string to_string(const SessionReceiveError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string debug_form(const SessionReceiveError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::corvat::client
