// The rules an AppConfig must satisfy: the record checks (run right after
// loading and again before every start) and the start check with its
// gateway password and Home access password rules. Each reports the first
// failing rule, in a fixed order.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::config {

inline constexpr std::size_t kMaxDnsServerOverrides = 4;
inline constexpr std::size_t kMaxHostDisplayNameChars = 64;
inline constexpr std::size_t kMinGatewayPasswordBytes = 16;
inline constexpr std::size_t kMaxGatewayPasswordBytes = 1024;
// A gateway password (or its file) longer than kMaxGatewayPasswordBytes.
inline constexpr std::string_view kGatewayPasswordTooLong = "VPN password exceeds 1024 bytes";

// An identity text of this configuration (`gateway_identity`, a `whitelist`
// entry): white space at either end is ignored, the rest must be a public
// key text. Everyone who reads those keys parses them through this.
std::expected<relay::crypto::ParsedPublicKey, relay::crypto::IdentityKeyError> parse_identity_key_text(
    std::string_view text);

// A DNS server the VPN may send queries to: not the unspecified, broadcast
// or a multicast address, and outside the tunnel's own networks
// (10.77.0.0/24, fd77:a4c1:5e29::/64). The overrides of this configuration
// and the gateway's upstream servers keep this rule.
bool is_usable_dns_server(const platform::records::IpAddress& address);

// `mode` is gateway and none of `home_client`, `home_host`, `kor_vane`.
bool is_classic_gateway(const AppConfig& config);

std::expected<void, errors::ServiceError> validate_app_config(const AppConfig& config);

// The start check, on the record exactly as it will be used.
std::expected<void, errors::ServiceError> validate_gateway_config(const AppConfig& config);

// Nothing when no password is required; otherwise the acceptable password,
// a view into `config`.
std::expected<std::optional<std::string_view>, errors::ServiceError> required_gateway_password(const AppConfig& config);

std::expected<void, errors::ServiceError> check_home_access_password(const AppConfig& config);

}  // namespace korvane::mesh_vpn::config
