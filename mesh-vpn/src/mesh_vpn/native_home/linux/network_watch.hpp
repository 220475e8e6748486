// The native Home session's watch of the machine's networks on Linux: after
// every burst of route change notifications it rebuilds the current routes
// (on the blocking pool) and the DNS server inventory (through resolvectl)
// and hands both to the session's reinspection, which decides whether the
// change matters. It runs beside the session's service and ends only with
// an error or the reinspection's outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"
#include "mesh_vpn/native_home/linux/route_change.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// The machine's networks after a change: its current routes and the DNS
// servers of its links (order not significant).
struct HomeNetworkSnapshot {
    std::vector<platform::records::IpNetwork> routes;
    std::vector<platform::records::IpAddress> dns_servers;
};

// The session's answer after re-inspecting its Home environment: nothing
// that matters changed (empty: the watch waits for the next change), or the
// outcome that ends the watch. The session records the changed environment
// fingerprint before it answers with an outcome. A rebuild that failed is
// handed over as its error, so that the session decides what it means.
using ReinspectionAnswer = std::optional<errors::ServiceError>;
using RebuiltNetwork = std::expected<HomeNetworkSnapshot, errors::ServiceError>;
using ReinspectHomeEnvironment = std::function<platform::runtime::Task<ReinspectionAnswer>(RebuiltNetwork)>;

// Repeats until it returns: wait for a change, read the current routes on
// the blocking pool (a worker that panics or is cancelled gives State "Home
// network inventory worker failed: ..."), run resolvectl "dns" and parse its
// listing, then ask `reinspect` with the snapshot or the pass's first error.
// Returns the route change socket's error or the reinspection's outcome.
// `excluded_link`'s addresses, routes and DNS servers are left out.
// Dropping the watch drops the tool run (its child is killed and reaped)
// and detaches the worker.
platform::runtime::Task<errors::ServiceError> watch_home_network(ReinspectHomeEnvironment reinspect,
                                                                 RouteChangeSocket& socket,
                                                                 std::optional<std::uint32_t> excluded_link,
                                                                 resolver::ResolverTool tool = {});

// One rebuild of the current networks as the watch makes it: the routes on
// the blocking pool, then the DNS servers through `tool`.
platform::runtime::Task<RebuiltNetwork> rebuild_home_network(std::optional<std::uint32_t> excluded_link,
                                                             resolver::ResolverTool tool);

}  // namespace korvane::mesh_vpn::native_home::linux
