#include "mesh_vpn/tun/tunnel_addresses.hpp"

namespace korvane::mesh_vpn::tun {

std::optional<std::pair<asio::ip::address_v6, asio::ip::address_v4>> home_tunnel_address_pair(
    const asio::ip::address_v4& a) {
    const auto bytes = a.to_bytes();
    if (bytes[0] != 10 || bytes[1] != 77 || bytes[2] != 0) return std::nullopt;
    if (bytes[3] == 0 || bytes[3] == 1 || bytes[3] == 255) return std::nullopt;
    // The low 64 bits hold the address's offset in 10.77.0.0/24.
    asio::ip::address_v6::bytes_type twin{0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29};
    twin[15] = bytes[3];
    return std::pair{asio::ip::address_v6(twin), a};
}

}  // namespace korvane::mesh_vpn::tun
