#include "mesh_vpn/config/saved_home_checks.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"

namespace korvane::mesh_vpn::config {

using errors::config_error;

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string new_connection_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without a working secure generator no identifier may be issued.
        std::abort();
    }
    std::string id;
    id.reserve(32);
    for (auto byte : bytes)
        id += fmt::format("{:02x}", byte);
    return id;
}

std::string home_name_key(std::string_view name) {
    return text::case_blind_key(name).value_or(std::string(name));
}

std::expected<void, errors::ServiceError> validate_connection_id(std::string_view id) {
    bool valid = id.size() == 32;
    for (char c : id)
        valid = valid && is_hex_digit(c);
    if (!valid) return config_error("VPN connection identifier is invalid");
    return {};
}

std::expected<void, errors::ServiceError> validate_home_name(std::string_view name) {
    if (!text::is_display_name(name, kHomeNameMaxChars)) {
        return config_error(fmt::format("home name must be 1\u2013{} printable characters", kHomeNameMaxChars));
    }
    return {};
}

std::expected<void, errors::ServiceError> validate_connection_profile(const ConnectionProfileFields& profile) {
    if (auto id = validate_connection_id(profile.id); !id) return id;
    if (auto name = validate_home_name(profile.name); !name) return name;
    if (profile.host_identity.size() > kHostIdentityMaxBytes) return config_error("host identity is too large");
    if (profile.mtu < tun::kMinMtu || profile.mtu > tun::kMaxMtu) {
        return config_error(fmt::format("MTU must be {}\u2013{}", tun::kMinMtu, tun::kMaxMtu));
    }
    return {};
}

std::expected<void, std::string> check_profile_for_save(const ConnectionProfileFields& profile,
                                                        const SavedHomeNames& saved) {
    if (auto valid = validate_connection_profile(profile); !valid) {
        return std::unexpected(errors::to_string(valid.error()));
    }
    if (auto found = saved.find(home_name_key(profile.name)); found != saved.end() && found->second != profile.id) {
        return std::unexpected("Home names must be unique");
    }
    return {};
}

}  // namespace korvane::mesh_vpn::config
