/*
 * Converts service errors into failures made of a kind and a bounded text, and converts such
 * failures back into service errors. One table supplies the name and fallback text of each kind,
 * and wire numbers are the kind's value plus one. The round trip loses detail, since several error
 * types share a kind and some kinds drop the text on return. Classification therefore recognises
 * two particular failures by comparing them whole before it uses the general mapping.
 */
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"

#include <array>
#include <utility>
#include <variant>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "platform/text/utf8.hpp"

namespace korvane::mesh_vpn::home_helper::protocol {

namespace {

using errors::NativeHomeUnavailable;
using errors::ServiceError;

constexpr std::string_view kLogTarget = "mesh_vpn::home_helper::protocol";

struct KindEntry {
    std::string_view name;
    std::string_view default_text;
};

// Indexed by the numeric value of the kind, so entries must stay in enumerator order. A missing
// entry would still compile and leave an empty name and text, which would also defeat the fallback
// for empty messages.
constexpr std::array<KindEntry, kHelperFailureKindCount> kKinds = {{
    {"InvalidRequest", "The Korvane VPN service refused a malformed request"},
    {"NotAuthorized", "This account may not use the Korvane VPN service"},
    {"Busy", "Another Home connection is active on this computer"},
    {"RateLimited", "Too many requests to the Korvane VPN service"},
    {"Expired", "The prepared Home connection expired"},
    {"Configuration", "The Home network configuration was refused"},
    {"Protocol", "The Home network policy was refused"},
    {"Security", "The Home network policy failed security validation"},
    {"Route", "The Home routes could not be applied"},
    {"Tunnel", "The Home tunnel could not be created"},
    {"State", "The Korvane VPN service could not complete the request"},
    {"DnsSettingsUnavailable", "Home DNS settings are unavailable on this system"},
}};

const KindEntry& entry(HelperFailureKind kind) {
    // `at` throws `std::out_of_range` for a kind cast from a number beyond the table.
    return kKinds.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view default_failure_text(HelperFailureKind kind) {
    return entry(kind).default_text;
}

std::string_view debug_form(HelperFailureKind kind) {
    return entry(kind).name;
}

// Zero is no kind on the wire: 1 gives the kind with value 0, and `kHelperFailureKindCount` gives
// the last. The range is checked before the cast, so a result can always index the table.
std::optional<HelperFailureKind> failure_kind_from_wire(std::uint8_t value) {
    if (value < 1 || value > kHelperFailureKindCount) return std::nullopt;
    return static_cast<HelperFailureKind>(value - 1);
}

// Inverse of `failure_kind_from_wire`. Reordering the enumerators changes the numbers sent, so
// both ends must agree on their order.
std::uint8_t failure_kind_wire_value(HelperFailureKind kind) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
}

// The text is made valid UTF-8 before it is cut, so the byte limit applies to the repaired form,
// whose length may differ. The default is filled in last, which also covers a text that is empty
// after the cut.
HelperFailure new_helper_failure(HelperFailureKind kind, std::string_view text) {
    std::string valid = platform::text::is_valid_utf8(text) ? std::string(text) : platform::text::utf8_lossy(text);
    std::string message(platform::text::utf8_prefix(valid, kMaxFailureTextBytes));
    if (message.empty()) message = default_failure_text(kind);
    return HelperFailure(kind, std::move(message));
}

std::string debug_form(const HelperFailure& failure) {
    return platform::diag::Record(debug_form(failure.kind()))
        .field("message", platform::diag::quoted(failure.message()))
        .str();
}

HelperFailure failure_from_service_error(const ServiceError& error) {
    using Kind = HelperFailureKind;
    auto [kind, text] = std::visit(
        [&](const auto& k) -> std::pair<Kind, std::string> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ServiceError::NativeHome>) {
                // Only this reason keeps a kind of its own. Any other, such as `HelperBusy`,
                // travels as `Configuration` and comes back from `helper_failure_to_error` as a
                // `Config` error holding the printed text.
                return {k.reason == NativeHomeUnavailable::DnsSettingsUnavailable ? Kind::DnsSettingsUnavailable
                                                                                  : Kind::Configuration,
                        errors::to_string(error)};
            } else if constexpr (std::is_same_v<K, ServiceError::Config>) {
                return {Kind::Configuration, k.text};
            } else if constexpr (std::is_same_v<K, ServiceError::Protocol> || std::is_same_v<K, ServiceError::Packet>) {
                // The two types share a kind, so a `Packet` error returns as `Protocol`.
                return {Kind::Protocol, k.text};
            } else if constexpr (std::is_same_v<K, ServiceError::Security>) {
                return {Kind::Security, k.text};
            } else if constexpr (std::is_same_v<K, ServiceError::Tun>) {
                return {Kind::Tunnel, k.text};
            } else if constexpr (std::is_same_v<K, ServiceError::Route>) {
                return {Kind::Route, k.text};
            } else if constexpr (std::is_same_v<K, ServiceError::State>) {
                return {Kind::State, k.text};
            } else {
                // Error types without a branch, `HomeRouteOverlap` among them, are told apart only
                // by their printed text. `classify_helper_failure` depends on that text.
                return {Kind::State, errors::to_string(error)};
            }
        },
        error.kind);
    return new_helper_failure(kind, text);
}

// Kinds that map to a `NativeHome` reason lose their message, because the reason alone is passed
// on; the others keep it.
ServiceError helper_failure_to_error(const HelperFailure& failure) {
    const std::string& text = failure.message();
    switch (failure.kind()) {
        case HelperFailureKind::InvalidRequest:
        case HelperFailureKind::Protocol: return ServiceError{ServiceError::Protocol{text}};
        case HelperFailureKind::NotAuthorized:
            // Logged here because the returned error does not carry the service's text.
            KLOG_WARN(kLogTarget, "Korvane VPN service refused this account",
                      platform::logging::field("message", text));
            return ServiceError{ServiceError::NativeHome{NativeHomeUnavailable::HelperNotAuthorized}};
        case HelperFailureKind::Busy: return ServiceError{ServiceError::NativeHome{NativeHomeUnavailable::HelperBusy}};
        case HelperFailureKind::Configuration: return ServiceError{ServiceError::Config{text}};
        case HelperFailureKind::Security: return ServiceError{ServiceError::Security{text}};
        case HelperFailureKind::Route: return ServiceError{ServiceError::Route{text}};
        case HelperFailureKind::Tunnel: return ServiceError{ServiceError::Tun{text}};
        case HelperFailureKind::DnsSettingsUnavailable:
            return ServiceError{ServiceError::NativeHome{NativeHomeUnavailable::DnsSettingsUnavailable}};
        // These kinds share the `State` error, so afterwards only the message distinguishes an
        // expired preparation from a rate limit.
        case HelperFailureKind::RateLimited:
        case HelperFailureKind::Expired:
        case HelperFailureKind::State: break;
    }
    return ServiceError{ServiceError::State{text}};
}

// The two reference failures are built once, through the same conversion as real ones, so they get
// the same kind, repair and length limit. The comparison must come first: the general mapping
// would turn them into plain `Config` and `State` errors, and the caller could not see that the
// network policy had ended. Rewording either text on one end only would stop the match.
ServiceError classify_helper_failure(const HelperFailure& failure) {
    static const HelperFailure network_changed =
        failure_from_service_error(ServiceError{ServiceError::Config{std::string(kCurrentNetworkChangedText)}});
    static const HelperFailure route_overlap =
        failure_from_service_error(ServiceError{ServiceError::HomeRouteOverlap{}});
    if (failure == network_changed || failure == route_overlap) {
        return ServiceError{ServiceError::HomeNetworkPolicyEnded{failure.message()}};
    }
    return helper_failure_to_error(failure);
}

}  // namespace korvane::mesh_vpn::home_helper::protocol
