#include "mesh_vpn/mdns/home_exchange/mdns_sources.hpp"

namespace korvane::mesh_vpn::mdns {

namespace {

bool in_approved(const admission::home_authorization::HomeMdnsScope& scope, const asio::ip::address& address) {
    return home_helper::protocol::range_set_contains(scope.approved, address);
}

}  // namespace

bool is_mdns_responder_address(const asio::ip::address& address) {
    return !address.is_unspecified() && !address.is_multicast();
}

bool is_ipv6_link_local(const asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool is_mdns_responder_source(const asio::ip::udp::endpoint& source) {
    return source.port() == kMdnsPort && is_mdns_responder_address(source.address());
}

bool accept_mdns_source(const admission::home_authorization::HomeMdnsScope& scope,
                        const HomeMdnsInterfaceAddresses& interface, const asio::ip::udp::endpoint& source) {
    if (!is_mdns_responder_source(source)) return false;
    const asio::ip::address address = source.address();
    if (address.is_v4()) return in_approved(scope, address);
    if (!interface.ipv6) return false;
    const asio::ip::address_v6 v6 = address.to_v6();
    const unsigned long own_scope = interface.ipv6->address.scope_id();
    if (is_ipv6_link_local(v6)) return v6.scope_id() == own_scope;
    if (v6.scope_id() != 0 && v6.scope_id() != own_scope) return false;
    asio::ip::address_v6 unscoped = v6;
    unscoped.scope_id(0);
    return in_approved(scope, unscoped);
}

bool mdns_source_accepted(const MdnsBridgeSources& bridge, const asio::ip::udp::endpoint& source) {
    if (!is_mdns_responder_source(source)) return false;
    const asio::ip::address address = source.address();
    if (address.is_v4()) return bridge.known.contains(address);
    if (!bridge.ipv6_enabled) return false;
    const asio::ip::address_v6 v6 = address.to_v6();
    if (is_ipv6_link_local(v6)) return v6.scope_id() == bridge.interface_index;
    if (v6.scope_id() != 0 && v6.scope_id() != bridge.interface_index) return false;
    asio::ip::address_v6 unscoped = v6;
    unscoped.scope_id(0);
    return bridge.known.contains(asio::ip::address(unscoped));
}

}  // namespace korvane::mesh_vpn::mdns
