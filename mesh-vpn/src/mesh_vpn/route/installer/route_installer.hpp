// One installation transaction of main-table routes: a host route per relay
// that copies the path the kernel reaches the relay by today (so relays stay
// reachable outside the Home tunnel), and a route per admitted Home prefix
// through the tunnel at metric 5, a default route split into its two
// halves. Each route is written to the recovery journal before it is added;
// an installer dropped without being committed removes what it added, last
// first, and leaves the journal listing exactly the routes its owner keeps.
// For the route lease; blocking, run inside the lease's jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/route/installer/system_route.hpp"

namespace korvane::mesh_vpn::route::installer {

// The metric of Home routes through the tunnel.
inline constexpr std::uint32_t kHomeRouteMetric = 5;

class RouteInstaller {
public:
    RouteInstaller() = default;
    RouteInstaller(RouteInstaller&& other) noexcept;
    RouteInstaller& operator=(RouteInstaller&& other) noexcept;
    ~RouteInstaller();

    // The routes listed when the transaction opened, then every route it
    // added.
    std::vector<SystemRoute> snapshot;
    // The routes this transaction added, in order.
    std::vector<SystemRoute> installed;
    // Where the routes are recorded before they are added (none: nothing is
    // recorded), after the owner's routes that the transaction leaves alone.
    std::shared_ptr<native_home::linux::PolicyJournal> journal;
    std::vector<SystemRoute> owned_before;
};

// Lists the routes of both families; Route "cannot inspect routes: <error>".
std::expected<RouteInstaller, errors::ServiceError> new_route_installer(
    std::shared_ptr<native_home::linux::PolicyJournal> journal = nullptr, std::vector<SystemRoute> owned_before = {});

// Hands the installed routes to the owner; the installer then removes
// nothing when dropped.
std::vector<SystemRoute> commit_route_installer(RouteInstaller& installer);

// Removes the installed routes, last first, and records the owner's routes
// with any that could not be removed; a failure is logged ("route
// installation rollback was incomplete").
void rollback_route_installer(RouteInstaller& installer);

// 0.0.0.0/0 and ::/0 become their two halves (lower first); any other
// prefix stays as it is.
std::vector<IpNetwork> expand_full_tunnel_route(const IpNetwork& prefix);

// One admitted Home prefix (host bits cleared, then expanded) through the
// tunnel at metric 5. A prefix the snapshot already routes through another
// interface (or none) fails with Route "route <prefix> already belongs to
// another interface"; one already routed through the tunnel is left alone.
std::expected<void, errors::ServiceError> install_home_route(RouteInstaller& installer, const IpNetwork& prefix,
                                                             std::uint32_t tunnel_index);

// The host route of `relay` copied from the route the kernel would choose:
// among unicast main-table routes not through the tunnel that contain the
// relay, the longest prefix, then the lowest metric (the earlier listed
// between equal metrics). Route "no underlay route reaches relay <address>"
// when there is none.
std::expected<SystemRoute, errors::ServiceError> find_underlay_route(const IpAddress& relay, std::uint32_t tunnel_index,
                                                                     const std::vector<SystemRoute>& snapshot);

// Installs the host route of one relay unless an equal route exists already
// (then it is not owned).
std::expected<void, errors::ServiceError> install_relay_routes(RouteInstaller& installer, const IpAddress& relay,
                                                               std::uint32_t tunnel_index);

}  // namespace korvane::mesh_vpn::route::installer
