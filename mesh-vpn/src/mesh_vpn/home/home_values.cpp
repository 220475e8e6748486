/*
 * Checks raw Home values and gives back either a typed value or an error. The three identifier
 * functions forward to one shared template, which holds their zero rule, while the generation is
 * tested here before its private constructor is used. The interface check stops at the first
 * failure, so a selection with several faults reports the earliest.
 */
#include "mesh_vpn/home/home_values.hpp"

#include <algorithm>
#include <cctype>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home {

using errors::config_error;

namespace {

bool is_plain_interface_name(std::string_view name) {
    // The empty test is needed because all_of is true for an empty range.
    if (name.empty() || name.size() > tun::kMaxInterfaceNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F
        // becomes where char is signed.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
    });
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits: the name
// must read as an identifier and be that identifier's braced upper-case text.
bool is_braced_interface_id(std::string_view name) {
    // 38 is 36 identifier characters plus two braces. Testing the size first also keeps front and
    // back away from an empty name.
    if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
    auto id = platform::records::parse_uuid(name.substr(1, 36));
    if (!id) return false;
    std::string canonical(1, '{');
    canonical += platform::records::to_string(*id);
    canonical += '}';
    std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    // Only the rebuilt text was upper-cased, so a name with a lower-case digit such as "a" differs
    // from it and is refused.
    return canonical == name;
}

}  // namespace

std::expected<HomeAttemptId, errors::ServiceError> require_home_attempt_id(std::span<const std::uint8_t, 16> bytes) {
    return HomeAttemptId::require(bytes);
}

std::expected<HomeSessionId, errors::ServiceError> require_home_session_id(std::span<const std::uint8_t, 16> bytes) {
    return HomeSessionId::require(bytes);
}

std::expected<HomePresenceNonce, errors::ServiceError> require_home_presence_nonce(
    std::span<const std::uint8_t, 16> bytes) {
    return HomePresenceNonce::require(bytes);
}

std::expected<HomePolicyGeneration, errors::ServiceError> require_home_policy_generation(std::uint64_t value) {
    if (value == 0) return config_error("Home policy generation must be nonzero");
    return HomePolicyGeneration(value);
}

std::expected<void, errors::ServiceError> validate_interface_selection(const HomeInterfaceSelection& selection) {
    // The explicit return type makes visit yield a reference to the name inside the selection
    // instead of a copy.
    const std::string& name = std::visit([](const auto& form) -> const std::string& { return form.name; }, selection);
    if (!is_plain_interface_name(name) && !is_braced_interface_id(name)) {
        return config_error("Home interface name is invalid");
    }
    const auto* hardware = std::get_if<HardwareInterface>(&selection);
    if (hardware == nullptr) return config_error("Android network selection requires the Android host runtime");
    const auto& address = hardware->hardware_address;
    bool all_zero = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
    // The lowest bit of the first byte marks a group address: 0x01 & 0x01 is 1 and is refused,
    // while 0x02 & 0x01 is 0 and passes.
    if (all_zero || (address[0] & 0x01) != 0) return config_error("Home interface hardware address is invalid");
    return {};
}

}  // namespace korvane::mesh_vpn::home
