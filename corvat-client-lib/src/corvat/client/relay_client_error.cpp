#include "corvat/client/relay_client_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::corvat::client {

namespace {

namespace diag = platform::diag;
using E = RelayClientError;

std::string display(const E::IdentityNotRegistered&) {
    return "No identity registered";
}
std::string display(const E::NoRelayConnection&) {
    return "No relay connection";
}
std::string display(const E::InvalidKey& k) {
    return k.text;
}
std::string display(const E::Encryption& k) {
    return k.text;
}
std::string display(const E::BlockBuild& k) {
    return k.text;
}
std::string display(const E::NoAuthenticatedCircuit&) {
    return "Block builder returned no authenticated circuit";
}
std::string display(const E::CircuitSendFailed&) {
    return "Authenticated circuit send failed";
}
std::string display(const E::StreamFrame& k) {
    return std::string(k.text);
}
std::string display(const E::LiveSession& k) {
    return k.text;
}
std::string display(const E::RelayPing& k) {
    return "relay ping failed: " + k.text;
}
std::string display(const E::ProfileUnavailable& k) {
    return "operation is unavailable for the " + std::string(to_string(k.profile)) + " engine profile";
}

std::string debug(const E::IdentityNotRegistered&) {
    return "IdentityNotRegistered";
}
std::string debug(const E::NoRelayConnection&) {
    return "NoRelayConnection";
}
std::string debug(const E::InvalidKey& k) {
    return diag::tuple("InvalidKey", diag::quoted(k.text));
}
std::string debug(const E::Encryption& k) {
    return diag::tuple("Encryption", diag::quoted(k.text));
}
std::string debug(const E::BlockBuild& k) {
    return diag::tuple("BlockBuild", diag::quoted(k.text));
}
std::string debug(const E::NoAuthenticatedCircuit&) {
    return "NoAuthenticatedCircuit";
}
std::string debug(const E::CircuitSendFailed&) {
    return "CircuitSendFailed";
}
std::string debug(const E::StreamFrame& k) {
    return diag::tuple("StreamFrame", diag::quoted(k.text));
}
std::string debug(const E::LiveSession& k) {
    return diag::tuple("LiveSession", diag::quoted(k.text));
}
std::string debug(const E::RelayPing& k) {
    return diag::tuple("RelayPing", diag::quoted(k.text));
}
std::string debug(const E::ProfileUnavailable& k) {
    return diag::tuple("ProfileUnavailable", debug_form(k.profile));
}

}  // namespace

std::string_view to_string(EngineProfile profile) {
    return profile == EngineProfile::LiveOnly ? "LiveOnly" : "Messaging";
}

std::string_view debug_form(EngineProfile profile) {
    return to_string(profile);
}

std::string to_string(const RelayClientError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string debug_form(const RelayClientError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::corvat::client
