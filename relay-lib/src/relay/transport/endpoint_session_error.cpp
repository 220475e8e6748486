/*
 * Renders an endpoint session error as a message for readers or as a debug form that names its
 * kind. Both public paths visit the variant in `error.kind` and let overload resolution choose the
 * helper for the alternative held. A new alternative therefore needs a `display` and a `debug`
 * overload, or the visits do not compile.
 */
#include "relay/transport/endpoint_session_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::transport {

namespace {

namespace diag = platform::diag;
using E = EndpointSessionError;

std::string display(const E::OwnerMismatch&) {
    return "Endpoint session owner does not match the packet owner";
}
std::string display(const E::InvalidEndpointRole&) {
    return "Endpoint session has an invalid role";
}
std::string display(const E::RecipientMismatch&) {
    return "Endpoint session recipient does not match the route target";
}
// The route's own text follows a fixed prefix: `no path` becomes `Session route construction
// failed: no path`.
std::string display(const E::Route& k) {
    return "Session route construction failed: " + k.text;
}
// This and the next two kinds pass the nested error's message on unchanged, so the message alone
// does not name the session kind; the debug form does.
std::string display(const E::Authentication& k) {
    return k.error.message();
}
std::string display(const E::Envelope& k) {
    return session::to_string(k.error);
}
std::string display(const E::Producer& k) {
    return pow::message(k.error);
}

std::string debug(const E::OwnerMismatch&) {
    return "OwnerMismatch";
}
std::string debug(const E::InvalidEndpointRole&) {
    return "InvalidEndpointRole";
}
std::string debug(const E::RecipientMismatch&) {
    return "RecipientMismatch";
}
// The text is free-form, so it goes through `quoted` first; the nested errors below bring their
// own debug forms.
std::string debug(const E::Route& k) {
    return diag::tuple("Route", diag::quoted(k.text));
}
std::string debug(const E::Authentication& k) {
    return diag::tuple("Authentication", k.error.debug_form());
}
std::string debug(const E::Envelope& k) {
    return diag::tuple("Envelope", session::debug_form(k.error));
}
std::string debug(const E::Producer& k) {
    return diag::tuple("Producer", pow::debug_form(k.error));
}

}  // namespace

std::string endpoint_session_error_text(const EndpointSessionError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string to_string(const EndpointSessionError& error) {
    return endpoint_session_error_text(error);
}

std::string debug_form(const EndpointSessionError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::relay::transport
