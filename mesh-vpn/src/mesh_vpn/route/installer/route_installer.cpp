#include "mesh_vpn/route/installer/route_installer.hpp"

#include <algorithm>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::route::installer {
namespace {

using errors::ServiceError;
using platform::records::to_string;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::route::installer";

bool same_family(const IpAddress& a, const IpAddress& b) {
    return a.is_v4() == b.is_v4();
}

bool contains(const SystemRoute& route, const IpAddress& address) {
    if (!same_family(route.destination, address)) return false;
    const auto range = home_helper::range_of(IpNetwork{route.destination, route.prefix_length});
    const auto value = home_helper::address_value(address);
    return range.first <= value && value <= range.last;
}

// The owner's routes followed by the installed ones (and `adding`).
std::vector<SystemRoute> recorded_routes(const RouteInstaller& installer, const SystemRoute* adding) {
    auto routes = installer.owned_before;
    routes.insert(routes.end(), installer.installed.begin(), installer.installed.end());
    if (adding != nullptr) routes.push_back(*adding);
    return routes;
}

// Records the route, adds it, and keeps it in the snapshot and the
// installed list.
Result add_recorded(RouteInstaller& installer, const SystemRoute& route) {
    if (auto recorded = record_owned_routes(installer.journal, recorded_routes(installer, &route)); !recorded)
        return recorded;
    if (auto added = add_system_route(route); !added) {
        // Should this rewrite fail, the recorded route that is not ours is
        // harmless: recovery deletes only routes marked as ours.
        (void)record_owned_routes(installer.journal, recorded_routes(installer, nullptr));
        return added;
    }
    installer.snapshot.push_back(route);
    installer.installed.push_back(route);
    return {};
}

}  // namespace

RouteInstaller::RouteInstaller(RouteInstaller&& other) noexcept
    : snapshot(std::move(other.snapshot)),
      installed(std::exchange(other.installed, {})),
      journal(std::move(other.journal)),
      owned_before(std::move(other.owned_before)) {}

RouteInstaller& RouteInstaller::operator=(RouteInstaller&& other) noexcept {
    if (this != &other) {
        rollback_route_installer(*this);
        snapshot = std::move(other.snapshot);
        installed = std::exchange(other.installed, {});
        journal = std::move(other.journal);
        owned_before = std::move(other.owned_before);
    }
    return *this;
}

RouteInstaller::~RouteInstaller() {
    rollback_route_installer(*this);
}

std::expected<RouteInstaller, ServiceError> new_route_installer(
    std::shared_ptr<native_home::linux::PolicyJournal> journal, std::vector<SystemRoute> owned_before) {
    auto routes = list_system_routes();
    if (!routes)
        return native_home::linux::route_failure("cannot inspect routes: " + errors::to_string(routes.error()));
    RouteInstaller installer;
    installer.snapshot = std::move(*routes);
    installer.journal = std::move(journal);
    installer.owned_before = std::move(owned_before);
    return installer;
}

std::vector<SystemRoute> commit_route_installer(RouteInstaller& installer) {
    return std::exchange(installer.installed, {});
}

void rollback_route_installer(RouteInstaller& installer) {
    if (installer.installed.empty()) return;
    std::vector<SystemRoute> left;
    auto withdrawn = withdraw_routes(installer.installed, &left);
    installer.installed = std::move(left);
    // The journal keeps what is still there, for the guardian or the next start.
    auto recorded = record_owned_routes(installer.journal, recorded_routes(installer, nullptr));
    installer.installed.clear();
    if (!withdrawn) {
        KLOG_ERROR(kLogTarget, "route installation rollback was incomplete",
                   platform::logging::field("error", errors::to_string(withdrawn.error())));
    } else if (!recorded) {
        KLOG_ERROR(kLogTarget, "route installation rollback was incomplete",
                   platform::logging::field("error", errors::to_string(recorded.error())));
    }
}

std::vector<IpNetwork> expand_full_tunnel_route(const IpNetwork& prefix) {
    if (prefix.prefix_length != 0) return {prefix};
    if (prefix.address.is_v4())
        return {IpNetwork{asio::ip::address_v4::any(), 1}, IpNetwork{asio::ip::make_address_v4("128.0.0.0"), 1}};
    return {IpNetwork{asio::ip::address_v6::any(), 1}, IpNetwork{asio::ip::make_address_v6("8000::"), 1}};
}

Result install_home_route(RouteInstaller& installer, const IpNetwork& prefix, std::uint32_t tunnel_index) {
    for (const auto& part : expand_full_tunnel_route(home_helper::canonical_prefix(prefix))) {
        bool routed = false;
        for (const auto& existing : installer.snapshot) {
            if (existing.destination != part.address || existing.prefix_length != part.prefix_length) continue;
            if (existing.if_index != tunnel_index)
                return native_home::linux::route_failure("route " + to_string(part) +
                                                         " already belongs to another interface");
            routed = true;
        }
        if (routed) continue;
        SystemRoute route;
        route.destination = part.address;
        route.prefix_length = part.prefix_length;
        route.if_index = tunnel_index;
        route.metric = kHomeRouteMetric;
        if (auto added = add_recorded(installer, route); !added)
            return native_home::linux::route_failure("cannot install route " + to_string(part) + ": " +
                                                     errors::to_string(added.error()));
    }
    return {};
}

std::expected<SystemRoute, ServiceError> find_underlay_route(const IpAddress& relay, std::uint32_t tunnel_index,
                                                             const std::vector<SystemRoute>& snapshot) {
    const SystemRoute* chosen = nullptr;
    for (const auto& route : snapshot) {
        if (route.route_type != RTN_UNICAST || route.table != native_home::linux::kMainTable) continue;
        if (route.if_index == tunnel_index || !contains(route, relay)) continue;
        if (chosen != nullptr &&
            (route.prefix_length < chosen->prefix_length ||
             (route.prefix_length == chosen->prefix_length && route.metric.value_or(0) >= chosen->metric.value_or(0))))
            continue;
        chosen = &route;
    }
    if (chosen == nullptr)
        return native_home::linux::route_failure("no underlay route reaches relay " + to_string(relay));
    SystemRoute host;
    host.destination = relay;
    host.prefix_length = relay.is_v4() ? 32 : 128;
    host.gateway = chosen->gateway;
    if (chosen->if_index) {
        host.if_index = chosen->if_index;
    } else {
        host.if_name = chosen->if_name;
    }
    host.metric = chosen->metric.value_or(0);
    return host;
}

Result install_relay_routes(RouteInstaller& installer, const IpAddress& relay, std::uint32_t tunnel_index) {
    auto candidate = find_underlay_route(relay, tunnel_index, installer.snapshot);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    const auto present = [&] {
        return std::ranges::any_of(installer.snapshot,
                                   [&](const SystemRoute& route) { return routes_match(*candidate, route); });
    };
    if (present()) return {};
    auto added = add_recorded(installer, *candidate);
    if (added) return {};
    const auto failure = errors::to_string(added.error());
    if (!is_route_exists_error(added.error()))
        return native_home::linux::route_failure("cannot preserve the underlay route to relay " + to_string(relay) +
                                                 ": " + failure);
    auto listed = list_system_routes();
    if (!listed)
        return native_home::linux::route_failure("cannot verify the existing underlay route to relay " +
                                                 to_string(relay) + ": " + errors::to_string(listed.error()));
    installer.snapshot = std::move(*listed);
    if (!present())
        return native_home::linux::route_failure("cannot preserve the underlay route to relay " + to_string(relay) +
                                                 ": " + failure);
    // The route is not ours: the journal lists only what is installed.
    if (auto recorded = record_owned_routes(installer.journal, recorded_routes(installer, nullptr)); !recorded)
        return recorded;
    return {};
}

}  // namespace korvane::mesh_vpn::route::installer
