// Why a Home host refuses a device's admission: the refusal kind, its
// one-byte detail and the Home internet availability. The host's admission
// decision produces these values, the Home sessions carry them between host
// and device, ServiceError::HomeRejected carries a refusal to the window, and
// the window turns it into notices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace korvane::mesh_vpn::errors {

// The refusal kind; the values are the byte that travels.
enum class HomeRefusalKind : std::uint8_t {
    UpdateRequired = 0,
    UnsupportedMode = 1,
    UnsupportedBackend = 2,
    AccessDenied = 3,
    HomeInternetRefused = 4,
    InvalidPolicy = 5,
    StalePolicy = 6,
    StaleSession = 7,
    InvalidRenewal = 8,
    ReconnectRequired = 9,
    AddressCapacity = 10,
    Busy = 11,
    PasswordRequired = 12,
    PasswordRejected = 13,
    Unrecognized = 14,
};

// Detail of `AccessDenied`. Value 2 is not assigned.
enum class HomeAccessDenial : std::uint8_t {
    DeviceNotAllowed = 0,
    AuthenticationFailed = 1,
    PolicyPending = 3,
    HostNotLinked = 4,
};

// Detail of `HomeInternetRefused`.
enum class HomeInternetDenial : std::uint8_t {
    HostLanOnly = 0,
};

// A refusal: the kind and, for the two kinds that have one, its detail byte.
// The detail is kept as received so that a value this build does not know
// still travels and logs unchanged; the typed accessors give it a name.
class HomeAdmissionRefusal {
public:
    // A refusal of a kind without detail. `AccessDenied` made this way has
    // no reason; `HomeInternetRefused` should be made with its detail.
    constexpr explicit HomeAdmissionRefusal(HomeRefusalKind kind) : kind_(kind) {}

    static constexpr HomeAdmissionRefusal access_denied(std::optional<HomeAccessDenial> reason) {
        return reason ? HomeAdmissionRefusal(HomeRefusalKind::AccessDenied, static_cast<std::uint8_t>(*reason))
                      : HomeAdmissionRefusal(HomeRefusalKind::AccessDenied);
    }
    static constexpr HomeAdmissionRefusal home_internet_refused(HomeInternetDenial denial) {
        return HomeAdmissionRefusal(HomeRefusalKind::HomeInternetRefused, static_cast<std::uint8_t>(denial));
    }

    // From the kind byte and a detail byte; an unknown kind byte becomes
    // `Unrecognized`, and a detail is kept only for the kinds that have one.
    static HomeAdmissionRefusal from_bytes(std::uint8_t kind, std::optional<std::uint8_t> detail);

    // The Home control message carries the detail as its value plus one,
    // and 0 for none.
    static HomeAdmissionRefusal from_message(std::uint8_t kind, std::uint8_t detail_plus_one);
    std::uint8_t message_detail() const { return has_detail_ ? static_cast<std::uint8_t>(detail_ + 1) : 0; }

    HomeRefusalKind kind() const { return kind_; }
    // The raw detail byte, absent for kinds without one and for an
    // `AccessDenied` that names no reason.
    std::optional<std::uint8_t> detail() const {
        return has_detail_ ? std::optional<std::uint8_t>(detail_) : std::nullopt;
    }
    // The detail byte as the host's refusal record stores it: 0 when absent.
    std::uint8_t detail_byte() const { return detail_; }

    // The named reason of `AccessDenied`; none for other kinds, for no
    // detail, and for a detail value this build does not know.
    std::optional<HomeAccessDenial> access_denial() const;
    std::optional<HomeInternetDenial> home_internet_denial() const;

    friend bool operator==(const HomeAdmissionRefusal&, const HomeAdmissionRefusal&) = default;

private:
    constexpr HomeAdmissionRefusal(HomeRefusalKind kind, std::uint8_t detail)
        : kind_(kind), detail_(detail), has_detail_(true) {}

    HomeRefusalKind kind_;
    std::uint8_t detail_ = 0;
    bool has_detail_ = false;
};

// Whether the host lets an admitted device use its internet connection.
struct HomeInternetAvailable {
    friend bool operator==(HomeInternetAvailable, HomeInternetAvailable) = default;
};
using HomeInternetAvailability = std::variant<HomeInternetAvailable, HomeInternetDenial>;

// Names of kinds and details as the program prints them.
std::string_view name(HomeRefusalKind kind);
std::string_view name(HomeAccessDenial denial);
std::string_view name(HomeInternetDenial denial);

// Diagnostic form: the reason of `AccessDenied` is optional and prints as
// `AccessDenied(Some(DeviceNotAllowed))` or `AccessDenied(None)`.
std::string debug_form(const HomeAdmissionRefusal& refusal);
std::string debug_form(const HomeInternetAvailability& availability);

// Log form: the kind's name, and for the two kinds with a detail the
// detail's name in parentheses: `AccessDenied(DeviceNotAllowed)`. A detail
// this build does not know prints as its number.
std::string log_form(const HomeAdmissionRefusal& refusal);

}  // namespace korvane::mesh_vpn::errors
