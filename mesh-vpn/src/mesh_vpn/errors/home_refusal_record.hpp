// The host's record of one refused Home admission: the refusal (kind and
// detail), the refused attempt, a short English message for the host's log
// and, for `ReconnectRequired`, the device's live Home session and the
// current Home policy generation. The message stays on the host: what
// travels to the device is the kind, the detail and the two optional
// values, and the device words its own texts from those alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/home_refusal.hpp"

namespace korvane::mesh_vpn::errors {

using HomeIdBytes = std::array<std::uint8_t, 16>;

struct HomeRefusalRecord {
    std::string message;
    HomeIdBytes attempt_id{};
    HomeAdmissionRefusal refusal{HomeRefusalKind::Unrecognized};
    std::optional<HomeIdBytes> current_session_id;
    std::optional<std::uint64_t> policy_generation;

    HomeRefusalKind kind() const { return refusal.kind(); }
    // The detail byte; 0 for kinds without one.
    std::uint8_t detail() const { return refusal.detail_byte(); }
    friend bool operator==(const HomeRefusalRecord&, const HomeRefusalRecord&) = default;
};

// The access check codes of the approval checks.
inline constexpr std::uint8_t kAccessAllowed = 255;
inline constexpr std::uint8_t kAccessHomeInternetRefused = 0;
inline constexpr std::uint8_t kAccessPending = 3;
inline constexpr std::uint8_t kAccessDeviceNotAllowed = 4;

// The log messages of the host's refusals.
namespace home_refusal_text {
inline constexpr std::string_view capabilities = "Home protocol capabilities require an update";
inline constexpr std::string_view host_not_ready = "This home host is not ready. Start the host and retry.";
inline constexpr std::string_view host_not_linked =
    "This home host is not linked to a Korvane account. Open the host administration and link it, then retry.";
inline constexpr std::string_view device_not_allowed = "This device is not allowed";
inline constexpr std::string_view no_password_access = "This home host does not accept an access password";
inline constexpr std::string_view lan_only = "This home host allows only home network access";
inline constexpr std::string_view approval_pending = "The home host is still confirming this device with Korvane";
inline constexpr std::string_view session_expired = "Home session expired";
inline constexpr std::string_view password_required = "Enter the access password for this home";
inline constexpr std::string_view password_limited = "Too many wrong access passwords. Wait a minute and try again";
inline constexpr std::string_view password_rejected = "The access password for this home is not correct";
inline constexpr std::string_view policy_not_configured = "Home policy is not configured";
inline constexpr std::string_view network_review = "Home network requires review";
inline constexpr std::string_view legacy_lease = "A legacy lease must expire before Home admission";
inline constexpr std::string_view attempt_reused = "Home attempt was reused with different input";
inline constexpr std::string_view policy_changed = "Home policy changed";
inline constexpr std::string_view reconnect = "Reconnect to the current Home session";
inline constexpr std::string_view session_changed = "Home session changed";
inline constexpr std::string_view renewal_policy = "Home renewal cannot change policy";
inline constexpr std::string_view replacement_endpoint = "Home replacement requires a fresh endpoint";
inline constexpr std::string_view generation_changed = "Home policy generation changed";
inline constexpr std::string_view address_capacity = "Home address capacity is exhausted";
}  // namespace home_refusal_text

// A refusal of `kind` for the attempt, with its detail byte (ignored for
// kinds without one) and the message copied.
HomeRefusalRecord home_refusal_with_text(const HomeIdBytes& attempt_id, HomeRefusalKind kind, std::uint8_t detail,
                                         std::string_view message);

// The refusal for an access check code: 0 HomeInternetRefused(HostLanOnly),
// 3 AccessDenied(PolicyPending), 4 AccessDenied(DeviceNotAllowed). Any
// other code (255 is no refusal) is refused as AccessDenied(DeviceNotAllowed).
HomeRefusalRecord home_refusal_message(const HomeIdBytes& attempt_id, std::uint8_t code);

// `ReconnectRequired` with the live session and the current generation.
HomeRefusalRecord home_reconnect_refusal(const HomeIdBytes& attempt_id, const HomeIdBytes& current_session_id,
                                         std::uint64_t policy_generation);

}  // namespace korvane::mesh_vpn::errors
