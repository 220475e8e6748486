#include "mesh_vpn/vpn_messages/vpn_control.hpp"

#include <algorithm>

#include "mesh_vpn/tun/tunnel_values.hpp"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_bfbs_generated.h"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "wire/field_views.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace {

namespace fb = flatbuffers;
using errors::protocol_error;
using errors::ServiceError;

const wire::BufferFormat& control_format() {
    static const auto format =
        wire::BufferFormat::embedded<schema::VpnControlBinarySchema>("korvane.mesh_vpn.vpn_messages.schema.VpnControl");
    return format;
}

std::size_t route_count(const schema::VpnControl& root) {
    return (root.routes() ? root.routes()->size() : 0) + (root.ipv6_routes() ? root.ipv6_routes()->size() : 0);
}

std::unexpected<ServiceError> invalid_prefix() {
    return protocol_error("invalid client route: invalid IP prefix length");
}

std::expected<std::vector<IpNetwork>, ServiceError> read_client_routes(const schema::VpnControl& root) {
    std::vector<IpNetwork> routes;
    routes.reserve(route_count(root));
    if (const auto* list = root.routes()) {
        for (const auto* route : *list) {
            if (route->prefix() > 32) return invalid_prefix();
            routes.push_back({ipv4_from_number(route->address()), route->prefix()});
        }
    }
    if (const auto* list = root.ipv6_routes()) {
        for (const auto* route : *list) {
            const auto* address = route->address();
            if (!address) return protocol_error("IPv6 client route has no address");
            if (address->size() != 16) return protocol_error("IPv6 client route address is not 16 bytes");
            if (route->prefix() > 128) return invalid_prefix();
            asio::ip::address_v6::bytes_type bytes;
            std::copy(address->begin(), address->end(), bytes.begin());
            routes.push_back({IpAddress(asio::ip::address_v6(bytes)), route->prefix()});
        }
    }
    return routes;
}

bool is_default_route(const IpNetwork& route, bool v6) {
    return route.prefix_length == 0 && route.address.is_v6() == v6 && route.address.is_unspecified();
}

std::expected<VpnControlMessage, ServiceError> decode_connection_request(const schema::VpnControl& root) {
    if (root.tunnel_ip() != 0 || root.tunnel_ipv6() || root.message()) {
        return protocol_error("VPN connection request contains response fields");
    }
    auto routes = read_client_routes(root);
    if (!routes) return std::unexpected(std::move(routes.error()));
    if (routes->empty() || routes->size() > kMaxClientRoutes) {
        return protocol_error("VPN connection requires 1-" + std::to_string(kMaxClientRoutes) + " routes");
    }
    const bool both_defaults =
        routes->size() == 2 &&
        std::ranges::any_of(*routes, [](const IpNetwork& r) { return is_default_route(r, false); }) &&
        std::ranges::any_of(*routes, [](const IpNetwork& r) { return is_default_route(r, true); });
    if (!both_defaults) return protocol_error("VPN connection must request IPv4 and IPv6 default routes");
    const auto password = wire::text_or_empty(root.password());
    if (password.size() > kMaxVpnPasswordBytes) return protocol_error("VPN password exceeds hard limit");
    return VpnConnectionRequest{std::string(password), std::move(*routes)};
}

std::unexpected<ServiceError> unknown_kind() {
    return protocol_error("unknown VPN control message kind");
}

bool valid_response_message(const fb::String* message) {
    return message->size() >= 1 && message->size() <= kMaxResponseMessageBytes;
}

}  // namespace

std::expected<VerifiedVpnControl, wire::VerifyError> verify_vpn_control_buffer(ByteView payload) {
    return wire::verify_root<schema::VpnControl>(control_format(), payload, kVpnControlVerifyLimits);
}

bool has_home_variant(const schema::VpnControl& root) {
    return root.home_request() || root.home_accepted() || root.home_rejected();
}

std::expected<std::variant<NotVpnControl, VerifiedVpnControl>, ServiceError> verify_vpn_control(ByteView payload) {
    if (!has_file_identifier(payload, kVpnControlIdentifier)) return NotVpnControl{};
    if (payload.size() > kMaxControlBytes) return protocol_error("VPN control message exceeds hard limit");
    auto verified = verify_vpn_control_buffer(payload);
    if (!verified) return protocol_error("malformed VPN control message: " + fault_text(verified.error()));
    if (has_home_variant(verified->root())) {
        return protocol_error("extended VPN control message requires a typed decoder");
    }
    return std::move(*verified);
}

std::expected<VpnControlClass, ServiceError> classify_vpn_control(ByteView payload) {
    auto verified = verify_vpn_control(payload);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto* control = std::get_if<VerifiedVpnControl>(&*verified);
    if (!control) return VpnControlClass::NotVpnControl;
    const auto kind = (*control)->kind();
    if (kind == 1 || kind == 2) return VpnControlClass::Answer;
    if (kind != 0) return unknown_kind();
    if (route_count(control->root()) > kMaxClientRoutes) {
        return protocol_error("VPN connection request exceeds its route limit");
    }
    return VpnControlClass::ConnectionRequest;
}

std::expected<VpnControlMessage, ServiceError> decode_vpn_control_message(ByteView payload) {
    auto verified = verify_vpn_control(payload);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto* control = std::get_if<VerifiedVpnControl>(&*verified);
    if (!control) return NotVpnControl{};
    const auto& root = control->root();
    if (root.kind() == 1 || root.kind() == 2) {
        auto response = decode_vpn_admission_response(root, root.kind() == 1);
        if (!response) return std::unexpected(std::move(response.error()));
        return std::visit([](auto&& answer) -> VpnControlMessage { return std::forward<decltype(answer)>(answer); },
                          std::move(*response));
    }
    if (root.kind() != 0) return unknown_kind();
    return decode_connection_request(root);
}

std::expected<VpnAdmissionResponse, ServiceError> decode_vpn_admission_response(const schema::VpnControl& root,
                                                                                bool accepted) {
    if (root.routes() || root.ipv6_routes() || root.password()) {
        return protocol_error("VPN admission response contains request fields");
    }
    if (!root.message()) return protocol_error("VPN admission response is invalid");
    if (!valid_response_message(root.message())) return protocol_error("VPN admission response message is invalid");
    std::string message(root.message()->string_view());
    if (!accepted) {
        if (root.tunnel_ip() != 0 || root.tunnel_ipv6()) {
            return protocol_error("rejected VPN admission assigned tunnel addresses");
        }
        return VpnAdmissionRefused{std::move(message)};
    }
    const auto* ipv6 = root.tunnel_ipv6();
    if (!ipv6) return protocol_error("VPN host did not assign an IPv6 tunnel address");
    if (ipv6->size() != 16) return protocol_error("assigned IPv6 tunnel address is not 16 bytes");
    const ByteView ipv6_bytes(ipv6->data(), ipv6->size());
    if (!valid_tunnel_addresses(root.tunnel_ip(), ipv6_bytes)) {
        return protocol_error("VPN host assigned invalid tunnel addresses");
    }
    asio::ip::address_v6::bytes_type bytes;
    std::ranges::copy(ipv6_bytes, bytes.begin());
    return VpnAdmissionAccepted{ipv4_from_number(root.tunnel_ip()), IpAddress(asio::ip::address_v6(bytes)),
                                std::move(message)};
}

std::expected<Bytes, ServiceError> encode_vpn_admission_refusal(std::string_view text) {
    if (text.empty() || text.size() > kMaxResponseMessageBytes) {
        return protocol_error("VPN admission response message is invalid");
    }
    fb::FlatBufferBuilder builder(text.size() + 96);
    const auto message = builder.CreateString(text);
    schema::VpnControlBuilder root(builder);
    root.add_message(message);
    root.add_kind(static_cast<std::uint8_t>(VpnControlKind::AdmissionRefused));
    builder.Finish(root.Finish(), schema::VpnControlIdentifier());
    return finish_vpn_control(builder);
}

std::expected<Bytes, ServiceError> encode_vpn_admission_acceptance(const IpAddress& tunnel_ipv4,
                                                                   const IpAddress& tunnel_ipv6,
                                                                   std::string_view text) {
    if (text.empty() || text.size() > kMaxResponseMessageBytes) {
        return protocol_error("VPN admission response message is invalid");
    }
    if (!tunnel_ipv4.is_v4() || !tunnel_ipv6.is_v6())
        return protocol_error("VPN host assigned invalid tunnel addresses");
    const std::uint32_t ipv4 = ipv4_number(tunnel_ipv4);
    const auto ipv6 = tunnel_ipv6.to_v6().to_bytes();
    if (!valid_tunnel_addresses(ipv4, ByteView(ipv6.data(), ipv6.size()))) {
        return protocol_error("VPN host assigned invalid tunnel addresses");
    }
    fb::FlatBufferBuilder builder(text.size() + 128);
    const auto message = builder.CreateString(text);
    const auto address = builder.CreateVector(ipv6.data(), ipv6.size());
    schema::VpnControlBuilder root(builder);
    root.add_tunnel_ipv6(address);
    root.add_message(message);
    root.add_tunnel_ip(ipv4);
    root.add_kind(static_cast<std::uint8_t>(VpnControlKind::AdmissionAccepted));
    builder.Finish(root.Finish(), schema::VpnControlIdentifier());
    return finish_vpn_control(builder);
}

std::expected<Bytes, ServiceError> finish_vpn_control(const fb::FlatBufferBuilder& builder) {
    if (builder.GetSize() > kMaxControlBytes) return protocol_error("encoded VPN control message exceeds hard limit");
    return copy_finished(builder);
}

bool valid_tunnel_addresses(std::uint32_t ipv4, ByteView ipv6) {
    // Both tunnel networks are /24 and /64: the IPv4 host is the last octet,
    // and its IPv6 twin shares the network's first 15 bytes.
    static const std::uint32_t network_v4 =
        platform::records::parse_ip_network(tun::kTunnelNetworkV4).value().address.to_v4().to_uint();
    static const auto network_v6 =
        platform::records::parse_ip_network(tun::kTunnelNetworkV6).value().address.to_v6().to_bytes();
    if ((ipv4 & 0xFFFF'FF00u) != network_v4) return false;
    const auto host = static_cast<std::uint8_t>(ipv4 & 0xFFu);
    if (host < 2 || host == 255) return false;
    return ipv6.size() == 16 && std::equal(network_v6.begin(), network_v6.begin() + 15, ipv6.begin()) &&
           ipv6[15] == host;
}

std::uint32_t ipv4_number(const IpAddress& address) {
    return address.to_v4().to_uint();
}

IpAddress ipv4_from_number(std::uint32_t number) {
    return IpAddress(asio::ip::address_v4(number));
}

}  // namespace korvane::mesh_vpn::vpn_messages
