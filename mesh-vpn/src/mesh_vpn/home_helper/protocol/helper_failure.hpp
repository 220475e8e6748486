// Failures of the Korvane VPN service as the helper protocol carries them in
// a Failed reply: the twelve failure kinds with their default texts, the
// normalised failure value, and the fixed maps between failures and the
// program's ServiceError. The service builds its Failed replies from
// ServiceErrors with them; korvane-host turns received failures back into
// the errors it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::home_helper::protocol {

// In wire order: the `kind` of a Failed reply is the kind's number + 1.
enum class HelperFailureKind : std::uint8_t {
    InvalidRequest,
    NotAuthorized,
    Busy,
    RateLimited,
    Expired,
    Configuration,
    Protocol,
    Security,
    Route,
    Tunnel,
    State,
    DnsSettingsUnavailable,
};

inline constexpr std::size_t kHelperFailureKindCount = 12;

// The longest failure text that crosses the helper socket, in bytes.
inline constexpr std::size_t kMaxFailureTextBytes = 1024;

// The kind's text, used in place of an empty message.
std::string_view default_failure_text(HelperFailureKind kind);
std::string_view debug_form(HelperFailureKind kind);

// The kind of a Failed reply's wire value (1..12), or nothing.
std::optional<HelperFailureKind> failure_kind_from_wire(std::uint8_t value);
std::uint8_t failure_kind_wire_value(HelperFailureKind kind);

// A failure whose message is never empty, at most 1024 bytes long and valid
// UTF-8. Built only by `new_helper_failure`.
class HelperFailure {
public:
    HelperFailureKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    friend bool operator==(const HelperFailure&, const HelperFailure&) = default;

private:
    friend HelperFailure new_helper_failure(HelperFailureKind kind, std::string_view text);
    HelperFailure(HelperFailureKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    HelperFailureKind kind_;
    std::string message_;
};

// Normalises `text`: longer than 1024 bytes, it is cut at the last character
// boundary within 1024 bytes; empty (before or after the cut), the kind's
// default text takes its place. Bytes that are not UTF-8 become U+FFFD first,
// so that the text always fits a FlatBuffers string.
HelperFailure new_helper_failure(HelperFailureKind kind, std::string_view text);

// HelperFailureKind { message: "..." }
std::string debug_form(const HelperFailure& failure);

// The failure the service reports for one of its errors.
HelperFailure failure_from_service_error(const errors::ServiceError& error);

// The error korvane-host reports for a Failed reply.
errors::ServiceError helper_failure_to_error(const HelperFailure& failure);

// The text of the configuration error that ends a Home connection when the
// current network changed under it.
inline constexpr std::string_view kCurrentNetworkChangedText =
    "The current network changed; reconnect Home to validate its routes and DNS";

// As `helper_failure_to_error`, except that the two failures meaning the Home
// network policy has ended (the network-changed configuration error and the
// Home route overlap, as `failure_from_service_error` renders them) become
// HomeNetworkPolicyEnded with the failure's message.
errors::ServiceError classify_helper_failure(const HelperFailure& failure);

}  // namespace korvane::mesh_vpn::home_helper::protocol
