/*
 * Waits for a route change, rebuilds the network snapshot and hands it to the caller's check,
 * round after round, until the wait fails or the check returns an error. Routes are read on a
 * blocking worker, then the DNS servers come from resolvectl, so a route failure means resolvectl
 * is not run.
 */
#include "mesh_vpn/native_home/linux/network_watch.hpp"

#include "mesh_vpn/native_home/linux/current_routes.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::native_home::linux {

using errors::ServiceError;
using home_helper::RouteSet;
using platform::runtime::Task;

using RoutesResult = std::expected<RouteSet, ServiceError>;

Task<RebuiltNetwork> rebuild_home_network(std::optional<std::uint32_t> excluded_link, resolver::ResolverTool tool) {
    auto worker = platform::runtime::spawn_blocking([excluded_link] { return read_current_routes(excluded_link); });
    // Two layers of failure: the outer one is the worker job itself, the inner one the route read
    // it carried out.
    auto joined = co_await worker.join();
    if (!joined) {
        co_return std::unexpected(
            ServiceError{ServiceError::State{"Home network inventory worker failed: " + joined.error().message()}});
    }
    RoutesResult routes = std::move(*joined);
    if (!routes) co_return std::unexpected(std::move(routes.error()));

    std::vector<std::string> arguments{"dns"};
    auto listing = co_await resolver::run_resolvectl(std::move(arguments), std::move(tool));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto servers = resolver::parse_resolvectl_links(*listing, excluded_link);
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    co_return HomeNetworkSnapshot{std::vector(routes->begin(), routes->end()), std::move(*servers)};
}

// The socket is held by reference across suspensions, so it must outlive the task.
Task<ServiceError> watch_home_network(ReinspectHomeEnvironment reinspect, RouteChangeSocket& socket,
                                      std::optional<std::uint32_t> excluded_link, resolver::ResolverTool tool) {
    for (;;) {
        if (auto changed = co_await wait_for_route_change(socket); !changed) co_return std::move(changed.error());
        auto snapshot = co_await rebuild_home_network(excluded_link, tool);
        // A failed rebuild is passed on as well, leaving reinspect to decide whether it ends the
        // watch; an empty outcome continues the loop.
        auto outcome = co_await reinspect(std::move(snapshot));
        if (outcome) co_return std::move(*outcome);
    }
}

}  // namespace korvane::mesh_vpn::native_home::linux
