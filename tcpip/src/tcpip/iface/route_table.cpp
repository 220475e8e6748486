#include "tcpip/iface/route_table.hpp"

#include "tcpip/invariant/invariant.hpp"

#include <algorithm>

namespace korvane::tcpip::iface {

using ip_wire::IpAddress;

std::ostream& operator<<(std::ostream& out, RouteTableFull error) {
    return out << error.message();
}

std::expected<std::optional<Route>, RouteTableFull> RouteTable::add_default_route(const IpAddress& gateway) {
    std::optional<Route> replaced;
    for (std::size_t i = 0; i < size_; ++i) {
        const Route& route = *routes_[i];
        if (route.cidr.prefix_len() == 0 && route.cidr.address().version() == gateway.version()) {
            replaced = route;
            std::move(routes_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      routes_.begin() + static_cast<std::ptrdiff_t>(size_),
                      routes_.begin() + static_cast<std::ptrdiff_t>(i));
            routes_[--size_].reset();
            break;
        }
    }
    const IpAddress any = gateway.is_ipv4() ? IpAddress(ip_wire::Ipv4Address::unspecified())
                                            : IpAddress(ip_wire::Ipv6Address::unspecified());
    if (auto added = add(Route{ip_wire::IpCidr(any, 0), gateway, std::nullopt}); !added) {
        return std::unexpected(added.error());
    }
    return replaced;
}

std::expected<void, RouteTableFull> RouteTable::add(const Route& route) {
    if (size_ == kCapacity) {
        return std::unexpected(RouteTableFull{});
    }
    routes_[size_++] = route;
    return {};
}

std::optional<IpAddress> RouteTable::next_hop(const IpAddress& address, stack_time::StackInstant now) const {
    if (!address.is_unicast()) {
        invariant_failed("assertion failed: addr.is_unicast()");
    }
    const Route* best = nullptr;
    for (std::size_t i = 0; i < size_; ++i) {
        const Route& route = *routes_[i];
        if (route.expires_at && *route.expires_at < now) {
            continue;
        }
        if (!route.cidr.contains(address)) {
            continue;
        }
        if (best == nullptr || route.cidr.prefix_len() >= best->cidr.prefix_len()) {
            best = &route;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->via_router;
}

}  // namespace korvane::tcpip::iface
