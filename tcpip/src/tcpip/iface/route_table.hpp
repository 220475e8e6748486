// The interface's routes: at most two entries (one default route per
// family in this stack), each a CIDR, a next hop and an optional expiry,
// looked up by longest prefix.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>

namespace korvane::tcpip::iface {

struct Route {
    ip_wire::IpCidr cidr;
    ip_wire::IpAddress via_router;
    // None: never expires.
    std::optional<stack_time::StackInstant> expires_at;

    friend bool operator==(const Route&, const Route&) = default;
};

// A third route was added.
struct RouteTableFull {
    // "route table full".
    std::string_view message() const { return "route table full"; }
    friend bool operator==(RouteTableFull, RouteTableFull) = default;
};
std::ostream& operator<<(std::ostream& out, RouteTableFull error);

class RouteTable {
public:
    static constexpr std::size_t kCapacity = 2;

    // A default route (0.0.0.0/0 or ::/0) via `gateway`, replacing the
    // default route of that family; gives the route it replaced.
    std::expected<std::optional<Route>, RouteTableFull> add_default_route(const ip_wire::IpAddress& gateway);
    // Any route; RouteTableFull when the table holds two already.
    std::expected<void, RouteTableFull> add(const Route& route);

    // The next hop for `address`: the longest matching prefix among routes of
    // its family that have not expired at `now`, the later entry on equal
    // prefixes. Stops the program for an address that is not unicast
    // (callers check first).
    std::optional<ip_wire::IpAddress> next_hop(const ip_wire::IpAddress& address, stack_time::StackInstant now) const;

    std::size_t size() const { return size_; }

private:
    std::array<std::optional<Route>, kCapacity> routes_{};
    std::size_t size_ = 0;
};

}  // namespace korvane::tcpip::iface
