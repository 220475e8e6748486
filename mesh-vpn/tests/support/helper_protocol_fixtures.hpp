// Test helper for both ends of the helper protocol's tests: the schema and
// flatc fixtures built from JSON, the error texts of framing, Activate
// requests that pass every check, and the rewrite of an envelope's union tag
// for records flatc will not write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"
#include "support/flatc_tool.hpp"
#include "support/ip_values.hpp"

namespace korvane::test_support {

inline const std::string kHelperSchema = schema_file("home_helper/schema/helper_protocol");
inline const std::string kMalformed = R"(Protocol("malformed Korvane VPN service message"))";
inline const std::string kTooLarge = R"(Protocol("Korvane VPN service message exceeds its size limit"))";

// The error's diagnostic form, or empty for a value.
template <class T>
std::string outcome(const std::expected<T, mesh_vpn::errors::ServiceError>& result) {
    return result ? std::string() : mesh_vpn::errors::debug_form(result.error());
}

// The record flatc builds from `message` with the helper protocol's schema.
inline std::vector<std::uint8_t> fixture(const nlohmann::json& message) {
    std::vector<std::uint8_t> bytes = flatc_encode(kHelperSchema, message.dump());
    EXPECT_FALSE(bytes.empty()) << "flatc refused " << message.dump().substr(0, 200);
    return bytes;
}

// A strict Home-only activation that passes every check.
inline mesh_vpn::home_helper::protocol::HomeActivation home_only() {
    using namespace mesh_vpn::home_helper;
    protocol::HomeActivation a;
    a.policy.routes = std::make_shared<const std::vector<IpNetwork>>(
        nets({"192.168.1.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    a.policy.virtual_dns_endpoints = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    a.policy.policy_generation = 5;
    a.policy.mode = HomePolicyMode::HomeOnly;
    a.policy.dns_kind = HomeDnsKind::Strict;
    a.tunnel_ipv4 = ip("10.77.0.2");
    a.tunnel_ipv6 = ip("fd77:a4c1:5e29::2");
    a.mtu = 1400;
    a.relays = ips({"203.0.113.5", "2001:db8::7"});
    return a;
}

// Home internet with fallback DNS: default routes (length 0, not written)
// and a separate home network.
inline mesh_vpn::home_helper::protocol::HomeActivation home_internet() {
    using namespace mesh_vpn::home_helper;
    protocol::HomeActivation a = home_only();
    a.policy.routes = std::make_shared<const std::vector<IpNetwork>>(nets({"0.0.0.0/0", "::/0"}));
    a.policy.home_networks = nets({"192.168.1.0/24"});
    a.policy.policy_generation = 0x1'0000'0001;
    a.policy.mode = HomePolicyMode::HomeInternet;
    a.policy.dns_kind = HomeDnsKind::HomeWithFallback;
    a.tunnel_ipv4 = ip("10.77.0.200");
    a.tunnel_ipv6 = ip("fd77:a4c1:5e29::c8");
    a.mtu = 1280;
    a.relays = {};
    return a;
}

// The payload_type byte of a finished envelope, rewritten.
inline std::vector<std::uint8_t> with_payload_type(std::vector<std::uint8_t> bytes, std::uint8_t tag) {
    namespace fb = flatbuffers;
    using mesh_vpn::home_helper::schema::HelperEnvelope;
    const auto* envelope = fb::GetRoot<fb::Table>(bytes.data());
    const auto at = envelope->GetOptionalFieldOffset(HelperEnvelope::VT_PAYLOAD_TYPE);
    EXPECT_NE(at, 0);
    bytes[static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(envelope) - bytes.data()) + at] = tag;
    return bytes;
}

}  // namespace korvane::test_support
