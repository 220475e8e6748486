// Which multicast DNS answers come from a responder on the Home link: the
// address classes every source test shares (not the unspecified address, not
// multicast, port 5353), the Home exchange's two tests against the selected
// interface and the approved ranges, and the bridge's test against its
// interface index and the known home-network addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

namespace korvane::mesh_vpn::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;

// An IPv6 socket address as the interface address reader gives it.
struct Ipv6SocketAddress {
    asio::ip::address_v6 address;  // its scope id is the interface index
    std::uint32_t flow_label = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Ipv6SocketAddress&, const Ipv6SocketAddress&) = default;
};

// The addresses of the Home's selected interface at one moment.
struct HomeMdnsInterfaceAddresses {
    std::optional<asio::ip::address_v4> ipv4;
    std::optional<Ipv6SocketAddress> ipv6;
    friend bool operator==(const HomeMdnsInterfaceAddresses&, const HomeMdnsInterfaceAddresses&) = default;
};

// Neither the unspecified address nor multicast (224.0.0.0/4, ff00::/8).
bool is_mdns_responder_address(const asio::ip::address& address);
bool is_ipv6_link_local(const asio::ip::address_v6& address);

// Port 5353 from a responder address.
bool is_mdns_responder_source(const asio::ip::udp::endpoint& source);

// The Home exchange's on-link test: port 5353; an IPv4 source inside the
// approved IPv4 ranges; a link-local IPv6 source exactly when the interface
// has an IPv6 address with the source's scope id; another IPv6 source when
// the interface has an IPv6 address, the source's scope id is 0 or the
// interface's, and it lies inside the approved IPv6 ranges.
bool accept_mdns_source(const admission::home_authorization::HomeMdnsScope& scope,
                        const HomeMdnsInterfaceAddresses& interface, const asio::ip::udp::endpoint& source);

// What the bridge's source check reads.
struct MdnsBridgeSources {
    bool ipv6_enabled = false;
    std::uint32_t interface_index = 0;
    std::unordered_set<asio::ip::address> known;
};

// Port 5353; IPv6: a link-local source when IPv6 is enabled and its scope id
// is the interface index, any other when IPv6 is enabled, its scope id is 0
// or the interface index and it is a known address; IPv4: a known address.
// The unspecified address and multicast are never accepted.
bool mdns_source_accepted(const MdnsBridgeSources& bridge, const asio::ip::udp::endpoint& source);

}  // namespace korvane::mesh_vpn::mdns
