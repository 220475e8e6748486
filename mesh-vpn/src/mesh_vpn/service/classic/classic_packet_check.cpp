/*
 * Decides per packet whether a classic client's traffic may pass, using address arithmetic and the
 * client's lease. The tests run from the packet's own addresses to the forwarding permission and
 * then the lease refresh, and the first failure is returned as the verdict. The caller's batch
 * flag carries state between calls.
 */
#include "mesh_vpn/service/classic/classic_packet_check.hpp"

#include <string>

namespace korvane::mesh_vpn::service::classic {

namespace {

using errors::ServiceError;
using tcpip::ip_wire::IpAddress;

bool in_v4(std::uint32_t address, std::uint32_t network, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

std::unexpected<ServiceError> security(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::move(text)}});
}

}  // namespace

bool is_public_destination(const IpAddress& address) {
    if (const auto* v4 = address.ipv4()) {
        const std::uint32_t a = v4->to_u32();
        return !(in_v4(a, 0x0A00'0000, 8) || in_v4(a, 0x7F00'0000, 8) || in_v4(a, 0xAC10'0000, 12) ||
                 in_v4(a, 0xC0A8'0000, 16) || in_v4(a, 0xA9FE'0000, 16) || in_v4(a, 0xE000'0000, 4) ||
                 a == 0xFFFF'FFFF);
    }
    const auto& b = address.ipv6()->bytes();
    // The prefix ends two bits into the second byte: 0xbf masked with 0xc0 is 0x80 and matches,
    // 0xc0 does not.
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    const bool unique_local = (b[0] & 0xfe) == 0xfc;
    return !(address.ipv6()->is_loopback() || b[0] == 0xff || link_local || unique_local);
}

std::expected<void, ServiceError> check_classic_packet(mesh_vpn::admission::AdmissionContext& context,
                                                       mesh_vpn::admission::AdmissionEntry& lease,
                                                       const packets::ParsedTunnelPacket& packet,
                                                       bool& batch_refreshed) {
    const IpAddress& source = packet.source;
    const bool own_source =
        source.is_ipv4() ? *source.ipv4() == lease.tunnel_ipv4() : *source.ipv6() == lease.tunnel_ipv6();
    if (!own_source) return security("source " + tcpip::ip_wire::to_string(source) + " is outside the client lease");
    // A classic client never reaches services bound to the host's loopback.
    if (packets::names_host_loopback(packet.destination)) {
        return security("destination " + tcpip::ip_wire::to_string(packet.destination) + " is the host's loopback");
    }
    if (auto allowed = mesh_vpn::admission::require_admission_forwarding(context, lease,
                                                                         is_public_destination(packet.destination));
        !allowed) {
        return allowed;
    }
    // Only the refresh is skipped for later packets of a batch; the address and forwarding checks
    // above still run for them.
    if (batch_refreshed) return {};
    if (auto confirmed = mesh_vpn::admission::touch_admission(context, lease); !confirmed) return confirmed;
    batch_refreshed = true;
    return {};
}

}  // namespace korvane::mesh_vpn::service::classic
