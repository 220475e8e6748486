#include "relay/transport/mailbox_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::transport {

namespace {

namespace diag = platform::diag;
using M = MailboxError;

std::string display(const M::Database& k) {
    return "mailbox database error: " + k.text;
}
std::string display(const M::Transaction& k) {
    return "mailbox transaction error: " + k.text;
}
std::string display(const M::InvalidFlatBuffer& k) {
    return "invalid mailbox FlatBuffer: " + k.text;
}
std::string display(const M::InvalidIdentityKey&) {
    return "invalid mailbox identity public key";
}
std::string display(const M::InvalidLimits&) {
    return "invalid mailbox limits";
}
std::string display(const M::InvalidRetention&) {
    return "invalid mailbox message retention";
}
std::string display(const M::QuotaExceeded& k) {
    return "mailbox message size " + std::to_string(k.message_size) + " exceeds identity quota " +
           std::to_string(k.identity_quota);
}
std::string display(const M::IdentityNotRegistered&) {
    return "identity has not registered with this relay";
}
std::string display(const M::CorruptMetadata& k) {
    return "corrupt mailbox metadata: " + k.description;
}
std::string display(const M::ClockBeforeEpoch&) {
    return "system clock is before the Unix epoch";
}

std::string debug(const M::Database& k) {
    return diag::tuple("Database", diag::quoted(k.text));
}
std::string debug(const M::Transaction& k) {
    return diag::tuple("Transaction", diag::quoted(k.text));
}
std::string debug(const M::InvalidFlatBuffer& k) {
    return diag::tuple("InvalidFlatBuffer", diag::quoted(k.text));
}
std::string debug(const M::InvalidIdentityKey&) {
    return "InvalidIdentityKey";
}
std::string debug(const M::InvalidLimits&) {
    return "InvalidLimits";
}
std::string debug(const M::InvalidRetention&) {
    return "InvalidRetention";
}
std::string debug(const M::QuotaExceeded& k) {
    return diag::Record("QuotaExceeded")
        .field("message_size", diag::number(k.message_size))
        .field("identity_quota", diag::number(k.identity_quota))
        .str();
}
std::string debug(const M::IdentityNotRegistered&) {
    return "IdentityNotRegistered";
}
std::string debug(const M::CorruptMetadata& k) {
    return diag::tuple("CorruptMetadata", diag::quoted(k.description));
}
std::string debug(const M::ClockBeforeEpoch&) {
    return "ClockBeforeEpoch";
}

}  // namespace

std::string to_string(const MailboxError& error) {
    return std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string debug_form(const MailboxError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

}  // namespace korvane::relay::transport
