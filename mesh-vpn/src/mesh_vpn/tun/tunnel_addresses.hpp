// A Home client's tunnel addresses: the IPv4 address of its lease in
// 10.77.0.0/24 and its IPv6 twin fd77:a4c1:5e29::N with the same last
// octet. Home admission pairs a lease's addresses with it and the helper
// protocol's checks hold a pair against it.
#pragma once

#include <optional>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace korvane::mesh_vpn::tun {

// (fd77:a4c1:5e29::N, a) when `a` is 10.77.0.N with N from 2 to 254;
// nothing for the network's own address, the gateway's 10.77.0.1, the
// broadcast address and anything outside the network.
std::optional<std::pair<asio::ip::address_v6, asio::ip::address_v4>> home_tunnel_address_pair(
    const asio::ip::address_v4& a);

}  // namespace korvane::mesh_vpn::tun
