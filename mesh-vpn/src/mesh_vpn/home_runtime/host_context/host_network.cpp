/*
 * Adapts the machine's network survey and the published resolver state to what admission asks for.
 * The change monitor's state lives across calls in the inventory object, while taking an inventory
 * keeps nothing there. A derivation owns its resolver list, so a list published later takes effect
 * only through a newly built derivation.
 */
#include "mesh_vpn/home_runtime/host_context/host_network.hpp"

#include <utility>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_setup/survey.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::home_runtime {

bool SystemHomeNetworkInventory::refresh_change_monitor() {
    // Callers take turns, because each poll works on the same change_ state.
    std::lock_guard lock(mutex_);
    return home_setup::poll_network_change(change_);
}

std::expected<home_setup::HomeInventory, home_setup::HomeInventoryError> SystemHomeNetworkInventory::take_inventory() {
    return home_setup::read_home_inventory();
}

admission::home_admission::ClientHomePolicyDerivation resolver_policy_derivation(
    std::vector<platform::records::SocketAddress> upstreams) {
    return [upstreams = std::move(upstreams)](const home::HostHomePolicy& policy, home_helper::HomePolicyMode mode,
                                              bool strict_dns) {
        // The last argument follows from the list: false with no upstreams, true with one or more.
        return home_helper::validate_home_policy(policy, mode, strict_dns, upstreams, !upstreams.empty());
    };
}

platform::runtime::Task<std::vector<platform::records::SocketAddress>> published_upstreams(
    HomeDnsUpstreams& upstreams) {
    auto guard = co_await upstreams.upstream_list.read();
    std::shared_ptr<const std::vector<platform::records::SocketAddress>> list = *guard;
    // The pointer is null until a list is published, which reads as an empty list.
    co_return list ? *list : std::vector<platform::records::SocketAddress>{};
}

}  // namespace korvane::mesh_vpn::home_runtime
