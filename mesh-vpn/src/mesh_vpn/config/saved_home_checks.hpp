// Identifiers and checks of the window's saved Homes (its saved
// connections): every profile passes these before it is used or saved.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::config {

inline constexpr std::size_t kHomeNameMaxChars = 48;
inline constexpr std::size_t kHostIdentityMaxBytes = 128;

// The fields of a saved profile that the checks look at.
struct ConnectionProfileFields {
    std::string_view id;
    std::string_view name;
    std::string_view host_identity;
    std::uint16_t mtu = 0;
};

// Home name key (`home_name_key`) -> connection identifier, for the saved
// Homes.
using SavedHomeNames = std::map<std::string, std::string, std::less<>>;

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_connection_id();

// The key two Home names share when they differ only in case (full Unicode
// lower-casing, both sigma forms as one); the name itself when it is not
// UTF-8.
std::string home_name_key(std::string_view name);

// Each fails with a configuration error.
std::expected<void, errors::ServiceError> validate_connection_id(std::string_view id);
std::expected<void, errors::ServiceError> validate_home_name(std::string_view name);
std::expected<void, errors::ServiceError> validate_connection_profile(const ConnectionProfileFields& profile);

// The displayed text of the profile's configuration error, or
// "Home names must be unique" when another saved Home has the same name
// after full Unicode lower-casing (`home_name_key`).
std::expected<void, std::string> check_profile_for_save(const ConnectionProfileFields& profile,
                                                        const SavedHomeNames& saved);

}  // namespace korvane::mesh_vpn::config
