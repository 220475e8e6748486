// The order in which a Home connection's network state is built and taken
// down. `apply_home_network` runs inside an activation once the tunnel
// exists: the route lease's routes, policy routing (Home internet), the
// tunnel link's DNS, the watchers the Home policy monitor waits on, and the
// checks of the result. `tear_down_home_connection` stops the monitor and
// undoes the rest, whatever fails on the way: link DNS, policy routing and
// routes, the DNS guard, the tunnel; the activation's rollback runs the same
// undo. The recovery journal and the route guardian of the Home policy's
// lifetime are opened before its first change; an undo that succeeds
// removes the record, and the guardian is finished in every case. Kernel,
// file and journal work runs as blocking-pool jobs awaited here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/native_home/linux/network_inventory.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/resolver/link_dns.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolver_monitor.hpp"
#include "mesh_vpn/native_home/linux/route_change.hpp"
#include "mesh_vpn/native_home/linux/route_guardian.hpp"
#include "mesh_vpn/route/route_lease.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux::routes {

using Result = std::expected<void, errors::ServiceError>;

inline constexpr std::string_view kRouteWorkerFailedText = "route worker failed: ";
inline constexpr std::string_view kPolicyRoutingWorkerFailedText = "Home policy routing worker failed: ";
inline constexpr std::string_view kRouteVerificationWorkerFailedText = "Home route verification worker failed: ";
inline constexpr std::string_view kTunnelRemovalWorkerFailedText = "Home tunnel removal failed: ";
inline constexpr std::string_view kInventoryWorkerFailedText = "Home network inventory worker failed: ";
inline constexpr std::string_view kJournalWorkerFailedText = "Home policy recovery journal worker failed: ";

// What the service's network work reads of the system besides the kernel,
// and an optional observer told the name of each change before it is made
// (the service passes none; tests stop there).
struct HomeNetworkTools {
    resolver::ResolverTool resolvectl;
    resolver::MonitorTool monitor;
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // The program started as the route guardian (empty: this program).
    std::string guardian_program;
    RecoverySteps recovery;
    std::function<void(std::string_view)> observer;

    void observe(std::string_view change) const {
        if (observer) observer(change);
    }
};

// The machine's network as the Home policy is checked against it: the
// network inventory and the DNS servers systemd-resolved lists. Equal only
// when every list is equal, in order.
struct HomePolicySnapshot {
    NetworkInventory inventory;
    std::vector<platform::records::IpAddress> dns_servers;

    friend bool operator==(const HomePolicySnapshot&, const HomePolicySnapshot&) = default;
};

// The inventory (as a blocking job) and the DNS servers, both leaving out
// `left_out` when given.
platform::runtime::Task<std::expected<HomePolicySnapshot, errors::ServiceError>> collect_home_network_snapshot(
    std::optional<std::uint32_t> left_out, resolver::ResolverTool tool);

// The current network the policy is checked against: the snapshot's routes
// and DNS servers, with the relays and the local addresses as endpoints
// that must stay outside the tunnel.
home_helper::CurrentNetworkInventory current_network_of(const HomePolicySnapshot& snapshot,
                                                        const std::vector<platform::records::IpAddress>& relays);

// The journal and route guardian of one Home policy lifetime.
struct HomePolicyLifetime {
    std::shared_ptr<PolicyJournal> journal;
    RouteGuardian guardian;
};

// Opens the journal under `folder` (taking its lock) and starts the
// guardian beside it (`guardian_program`, or this program when empty).
// Blocking.
std::expected<std::shared_ptr<HomePolicyLifetime>, errors::ServiceError> open_home_policy_lifetime(
    const std::filesystem::path& folder, const std::string& guardian_program);

// What the Home policy monitor watches.
struct HomeNetworkWatch {
    std::optional<RouteChangeSocket> changes;
    resolver::ResolverMonitor resolver;
    std::optional<resolver::ResolvedLinkPolicy> link_dns;
    HomePolicySnapshot snapshot;
    // A duplicate of the guardian's process descriptor.
    std::optional<platform::io::OwnedFd> guardian;
};

struct HomeNetworkRequest {
    home_helper::HomeNetworkPolicy policy;
    std::vector<platform::records::IpAddress> relays;
    std::uint32_t interface_index = 0;
    std::string interface_name;
    std::shared_ptr<route::RouteLease> route_lease;
    std::shared_ptr<NativeRouteLease> policy_routing;
    std::shared_ptr<HomePolicyLifetime> lifetime;
};

// Whether a policy carries Home DNS settings (servers for the tunnel link).
bool has_home_dns(const home_helper::HomeNetworkPolicy& policy);

platform::runtime::Task<std::expected<HomeNetworkWatch, errors::ServiceError>> apply_home_network(
    const HomeNetworkRequest& request, const HomeNetworkTools& tools);

// Home-only mode: every admitted route (host bits cleared; a default route
// as its two halves) is routed through the tunnel. Blocking.
Result verify_home_routes(const std::vector<platform::records::IpNetwork>& home_routes, std::uint32_t interface_index);

// A close-on-exec duplicate of the guardian's process descriptor. Blocking.
std::expected<std::optional<platform::io::OwnedFd>, errors::ServiceError> watch_guardian_descriptor(
    const HomePolicyLifetime& lifetime);

// Everything one Home connection owns in the system.
struct HomeConnectionParts {
    std::optional<tun::HomeTunnelDevice> tunnel;
    std::optional<platform::io::OwnedFd> dns_guard;
    std::shared_ptr<route::RouteLease> route_lease;
    std::shared_ptr<NativeRouteLease> policy_routing;
    std::shared_ptr<HomePolicyLifetime> lifetime;
};

// The active connection: its parts and its monitor.
struct ActiveHomeConnection {
    HomeConnectionParts parts;
    platform::runtime::CancellationToken monitor_cancel;
    std::optional<platform::runtime::JoinHandle<Result>> monitor;
};

// How an undo reports: the activation's rollback or the teardown of an
// active connection.
enum class UndoKind { Rollback, Teardown };

// Undoes `parts` in order (link DNS when a DNS guard exists, policy
// routing, routes, the DNS guard, the tunnel), then removes the journal's
// record when everything succeeded and finishes the guardian. The first
// failure is the result; the rest are logged.
platform::runtime::Task<Result> undo_home_network(HomeConnectionParts& parts, const HomeNetworkTools& tools,
                                                  UndoKind kind);

// Cancels the monitor, waits for it unless it already ended, then undoes
// the connection.
platform::runtime::Task<Result> tear_down_home_connection(ActiveHomeConnection& connection,
                                                          const HomeNetworkTools& tools);

// Awaits a blocking job; its failure to run becomes a State (or Route) error
// with `prefix` and the runtime's description. (The job is spawned by the
// caller and named: g++ 12 mishandles closures made inside a co_await.)
enum class JobFailure { State, Route };
template <class T>
platform::runtime::Task<T> join_step(platform::runtime::JoinHandle<T>& job, std::string_view prefix,
                                     JobFailure failure = JobFailure::State) {
    auto joined = co_await job.join();
    if (!joined) {
        std::string text = std::string(prefix) + joined.error().message();
        if (failure == JobFailure::Route)
            co_return std::unexpected(errors::ServiceError{errors::ServiceError::Route{std::move(text)}});
        co_return std::unexpected(errors::ServiceError{errors::ServiceError::State{std::move(text)}});
    }
    co_return std::move(*joined);
}

}  // namespace korvane::mesh_vpn::native_home::linux::routes
