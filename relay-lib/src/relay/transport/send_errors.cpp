#include "relay/transport/send_errors.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::transport {

std::string_view to_string(SessionChanged) {
    return "peer session changed before emission";
}
std::string_view to_string(SignedSessionPacketExpired) {
    return "signed peer session packet expired before emission";
}
std::string_view to_string(OwnedSendExpired) {
    return "signed live session packet expired before transport emission";
}
std::string_view to_string(OwnedSendTimedOut) {
    return "live session send timed out";
}
std::string to_string(const PreEmissionFailure& error) {
    return "packet was not emitted: " + error.source.message();
}

std::string to_string(const PrewriteRetryLimitReached& error) {
    return "peer session prewrite retry limit reached: " + error.source.message();
}

std::string_view debug_form(SessionChanged) {
    return "SessionChanged";
}
std::string_view debug_form(SignedSessionPacketExpired) {
    return "SignedSessionPacketExpired";
}
std::string_view debug_form(OwnedSendExpired) {
    return "OwnedSendExpired";
}
std::string_view debug_form(OwnedSendTimedOut) {
    return "OwnedSendTimedOut";
}
std::string debug_form(const PreEmissionFailure& error) {
    return platform::diag::Record("PreEmissionFailure").field("source", error.source.debug()).str();
}
std::string debug_form(const PrewriteRetryLimitReached& error) {
    return platform::diag::Record("PrewriteRetryLimitReached").field("source", error.source.debug()).str();
}
std::string debug_form(const SessionSendError& error) {
    return platform::diag::tuple("Transport", platform::diag::quoted(error.text));
}

}  // namespace korvane::relay::transport
