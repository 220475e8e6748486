#include "mesh_vpn/route/route_lease.hpp"

#include "mesh_vpn/route/installer/relay_exclusions.hpp"
#include "mesh_vpn/route/installer/route_installer.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::route {
namespace {

using errors::ServiceError;
using platform::records::IpAddress;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::route";

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// Installs the host route of each relay through `installer`.
Result install_relays(installer::RouteInstaller& installer, const std::set<IpAddress>& relays,
                      std::uint32_t tunnel_index) {
    for (const auto& relay : relays)
        if (auto installed = installer::install_relay_routes(installer, relay, tunnel_index); !installed)
            return installed;
    return {};
}

// Makes the installer's routes the lease's, with the relays they serve.
void commit(RouteLease& lease, installer::RouteInstaller& installer, const std::set<IpAddress>& relays) {
    auto installed = installer::commit_route_installer(installer);
    lease.owned_routes.insert(lease.owned_routes.end(), installed.begin(), installed.end());
    lease.excluded_relays.insert(relays.begin(), relays.end());
}

// Withdraws the lease's routes and records those still there. Owning
// nothing, it leaves the journal alone (which may be gone by then).
Result withdraw_owned(RouteLease& lease) {
    const auto owned = std::exchange(lease.owned_routes, {});
    if (owned.empty()) return {};
    std::vector<installer::SystemRoute> left;
    auto withdrawn = installer::withdraw_routes(owned, &left);
    auto recorded = installer::record_owned_routes(lease.journal, left);
    if (!withdrawn) return withdrawn;
    return recorded;
}

}  // namespace

RouteLease::RouteLease(std::shared_ptr<native_home::linux::PolicyJournal> journal) : journal(std::move(journal)) {}

RouteLease::~RouteLease() {
    drop_route_lease(*this);
}

std::set<IpAddress> collect_new_relays(const RouteLease& lease, std::span<const IpAddress> relays) {
    std::set<IpAddress> fresh;
    for (const auto& relay : relays)
        if (!lease.excluded_relays.contains(relay)) fresh.insert(relay);
    return fresh;
}

Result activate_route_lease(RouteLease& lease, std::uint32_t tunnel_index,
                            const std::vector<platform::records::IpNetwork>& home_routes,
                            const std::vector<IpAddress>& relays) {
    const std::scoped_lock guard(lease.mutex);
    if (lease.active) return state_error(std::string(kRouteLeaseActiveText));
    const auto fresh = collect_new_relays(lease, relays);
    auto installer = installer::new_route_installer(lease.journal, lease.owned_routes);
    if (!installer) return std::unexpected(std::move(installer.error()));
    if (auto installed = install_relays(*installer, fresh, tunnel_index); !installed) return installed;
    for (const auto& prefix : home_routes)
        if (auto installed = installer::install_home_route(*installer, prefix, tunnel_index); !installed)
            return installed;
    commit(lease, *installer, fresh);
    lease.active = true;
    lease.tunnel_index = tunnel_index;
    return {};
}

Result add_lease_relays(RouteLease& lease, const std::vector<IpAddress>& relays) {
    const std::scoped_lock guard(lease.mutex);
    if (!lease.active) return state_error(std::string(kRouteLeaseNotActiveText));
    const auto fresh = collect_new_relays(lease, relays);
    if (fresh.empty()) return {};
    auto installer = installer::new_route_installer(lease.journal, lease.owned_routes);
    if (!installer) return std::unexpected(std::move(installer.error()));
    if (auto installed = install_relays(*installer, fresh, lease.tunnel_index); !installed) return installed;
    commit(lease, *installer, fresh);
    return {};
}

Result release_route_lease(RouteLease& lease) {
    const std::scoped_lock guard(lease.mutex);
    lease.active = false;
    return withdraw_owned(lease);
}

void drop_route_lease(RouteLease& lease) {
    const std::scoped_lock guard(lease.mutex);
    if (lease.owned_routes.empty()) return;
    if (auto withdrawn = withdraw_owned(lease); !withdrawn)
        KLOG_ERROR(kLogTarget, "route lease cleanup was incomplete",
                   platform::logging::field("error", errors::to_string(withdrawn.error())));
}

platform::runtime::Task<Result> execute_add_relays(AddRelaysTarget target, std::vector<IpAddress> relays) {
    if (target.home_only_routes) {
        for (const auto& relay : relays)
            if (home_helper::protocol::range_set_contains(*target.home_only_routes, relay))
                co_return std::unexpected(
                    ServiceError{ServiceError::Security{std::string(kRelayInsideHomeRoutesText)}});
    }
    auto lease_job = platform::runtime::spawn_blocking(
        [lease = target.route_lease, relays] { return add_lease_relays(*lease, relays); });
    auto leased = co_await lease_job.join();
    if (!leased)
        co_return std::unexpected(
            ServiceError{ServiceError::Route{"route worker failed: " + leased.error().message()}});
    if (!*leased) co_return std::move(*leased);

    const std::set<IpAddress> ordered(relays.begin(), relays.end());
    auto policy_job = platform::runtime::spawn_blocking([policy = target.policy_routing, ordered]() -> Result {
        if (!policy) return {};
        const std::scoped_lock guard(policy->mutex);
        // Without policy routing (Home-only mode) there is nothing to add.
        if (!policy->state) return {};
        return installer::add_relay_exclusions(*policy->state, ordered);
    });
    auto policy = co_await policy_job.join();
    if (!policy)
        co_return std::unexpected(
            ServiceError{ServiceError::State{"Home policy routing worker failed: " + policy.error().message()}});
    co_return std::move(*policy);
}

}  // namespace korvane::mesh_vpn::route
