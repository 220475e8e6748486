#include "mesh_vpn/native_home/session/home_environment.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "corvat/network/connected_relays.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/native_home/session/native_home_session.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::session {

namespace {

namespace rt = platform::runtime;
using platform::logging::field;

struct NetworkLess {
    bool operator()(const IpNetwork& a, const IpNetwork& b) const {
        return std::tie(a.address, a.prefix_length) < std::tie(b.address, b.prefix_length);
    }
};

template <class T, class Less>
std::pair<std::size_t, std::size_t> added_and_removed(const std::vector<T>& old_list, const std::vector<T>& new_list) {
    const std::set<T, Less> old_set(old_list.begin(), old_list.end());
    const std::set<T, Less> new_set(new_list.begin(), new_list.end());
    std::size_t added = 0;
    for (const auto& entry : new_set)
        added += old_set.contains(entry) ? 0 : 1;
    std::size_t removed = 0;
    for (const auto& entry : old_set)
        removed += new_set.contains(entry) ? 0 : 1;
    return {added, removed};
}

// One pass of the watch: an unchanged fingerprint keeps it waiting; a
// change is kept in `found` and ends it, as does a failed inspection.
rt::Task<linux::ReinspectionAnswer> reinspect_pass(std::shared_ptr<std::optional<HomeEnvironmentChange>> found,
                                                   std::shared_ptr<const HomeEnvironment> snapshot,
                                                   linux::RebuiltNetwork inspection) {
    auto compared = reinspect_home_environment(*snapshot, inspection);
    if (!compared) co_return std::move(compared.error());
    if (!compared->changed()) co_return std::nullopt;
    note_environment_fingerprint_change(*compared);
    *found = *compared;
    co_return ServiceError{ServiceError::HomeReadmissionRequired{}};
}

std::string count_text(const std::optional<std::size_t>& count) {
    return count ? std::to_string(*count) : std::string("none");
}

}  // namespace

std::vector<SocketAddress> list_connected_relay_endpoints(const mesh::MeshEngine& engine) {
    std::vector<SocketAddress> endpoints;
    if (!engine.network || !engine.underlay) return endpoints;
    for (const auto& relay : corvat::network::distinct_connected_relays(*engine.network)) {
        auto reached = engine.underlay->prepared_address(relay.relay);
        if (!reached) continue;
        endpoints.push_back(SocketAddress{reached->address(), reached->port()});
    }
    const auto order = [](const SocketAddress& a, const SocketAddress& b) {
        return std::tie(a.address, a.port) < std::tie(b.address, b.port);
    };
    std::sort(endpoints.begin(), endpoints.end(), order);
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    return endpoints;
}

rt::Task<std::expected<InspectedHomeEnvironment, ServiceError>> inspect_home_environment(
    std::shared_ptr<const mesh::MeshEngine> engine, linux::resolver::ResolverTool tool) {
    auto monitor = linux::open_route_change_socket();
    if (!monitor) co_return std::unexpected(std::move(monitor.error()));
    rt::Task<linux::RebuiltNetwork> rebuilding = linux::rebuild_home_network(std::nullopt, std::move(tool));
    linux::RebuiltNetwork current = co_await std::move(rebuilding);
    if (!current) co_return std::unexpected(std::move(current.error()));
    HomeEnvironment environment{std::move(current->routes), std::move(current->dns_servers), {}};
    if (engine) {
        for (const auto& relay : list_connected_relay_endpoints(*engine))
            if (environment.transport_endpoints.empty() || environment.transport_endpoints.back() != relay.address)
                environment.transport_endpoints.push_back(relay.address);
    }
    co_return InspectedHomeEnvironment{std::move(*monitor), std::move(environment)};
}

home_helper::CurrentNetworkInventory current_network_inventory(const HomeEnvironment& environment) {
    return home_helper::CurrentNetworkInventory{
        .routes = environment.networks,
        .dns_servers = environment.dns_servers,
        .protected_relay_endpoints = environment.transport_endpoints,
        .protected_transport_endpoints = {},
    };
}

HomeEnvironmentChange compare_environment_fingerprints(const HomeEnvironment& snapshot,
                                                       const linux::HomeNetworkSnapshot& fresh) {
    HomeEnvironmentChange change;
    if (snapshot.networks != fresh.routes) {
        auto [added, removed] = added_and_removed<IpNetwork, NetworkLess>(snapshot.networks, fresh.routes);
        change.networks_changed = true;
        change.networks_added = added;
        change.networks_removed = removed;
    }
    if (snapshot.dns_servers != fresh.dns_servers) {
        auto [added, removed] =
            added_and_removed<IpAddress, std::less<IpAddress>>(snapshot.dns_servers, fresh.dns_servers);
        change.dns_servers_changed = true;
        change.dns_servers_added = added;
        change.dns_servers_removed = removed;
    }
    return change;
}

std::expected<HomeEnvironmentChange, ServiceError> reinspect_home_environment(const HomeEnvironment& snapshot,
                                                                              const linux::RebuiltNetwork& inspection) {
    if (!inspection) {
        KLOG_WARN(kSessionLogTarget, kReinspectionFailedText, field("error", errors::to_string(inspection.error())));
        return std::unexpected(ServiceError{ServiceError::HomeReadmissionRequired{}});
    }
    return compare_environment_fingerprints(snapshot, *inspection);
}

void note_environment_fingerprint_change(const HomeEnvironmentChange& change) {
    KLOG_INFO(kSessionLogTarget, kFingerprintChangedText, field("networks_changed", change.networks_changed),
              field("networks_added", count_text(change.networks_added)),
              field("networks_removed", count_text(change.networks_removed)),
              field("dns_servers_changed", change.dns_servers_changed),
              field("dns_servers_added", count_text(change.dns_servers_added)),
              field("dns_servers_removed", count_text(change.dns_servers_removed)));
}

rt::Task<std::expected<HomeEnvironmentChange, ServiceError>> watch_home_environment(
    linux::RouteChangeSocket& monitor, HomeEnvironment snapshot, linux::resolver::ResolverTool tool) {
    auto found = std::make_shared<std::optional<HomeEnvironmentChange>>();
    auto shared = std::make_shared<const HomeEnvironment>(std::move(snapshot));
    linux::ReinspectHomeEnvironment reinspect = [found, shared](linux::RebuiltNetwork inspection) {
        return reinspect_pass(found, shared, std::move(inspection));
    };
    rt::Task<ServiceError> watching =
        linux::watch_home_network(std::move(reinspect), monitor, std::nullopt, std::move(tool));
    ServiceError ended = co_await std::move(watching);
    if (*found) co_return std::move(**found);
    co_return std::unexpected(std::move(ended));
}

}  // namespace korvane::mesh_vpn::native_home::session
