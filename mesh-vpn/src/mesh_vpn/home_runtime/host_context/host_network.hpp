// What a Home host's admissions read of the machine: the network inventory
// with its change monitor (the host's own interfaces, surveyed afresh only
// after the kernel reported a link or address change), and the derivation
// of a client's Home policy from the Home host policy and the resolver
// state the host's network preflight published.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "mesh_vpn/admission/home_admission/host_interfaces.hpp"
#include "mesh_vpn/home_runtime/dns_upstreams.hpp"
#include "mesh_vpn/home_setup/change_socket.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_runtime {

// The machine's network as this process's network namespace sees it.
class SystemHomeNetworkInventory final : public admission::home_admission::HomeNetworkInventory {
public:
    bool refresh_change_monitor() override;
    std::expected<home_setup::HomeInventory, home_setup::HomeInventoryError> take_inventory() override;

private:
    std::mutex mutex_;
    home_setup::NetworkChangeState change_;
};

// The client Home policy for the host policy, the requested mode and strict
// DNS, validated, with `upstreams` (the home resolvers the preflight found
// answering, port 53) as the fallback resolvers and the strict resolver
// confirmed once there are any.
admission::home_admission::ClientHomePolicyDerivation resolver_policy_derivation(
    std::vector<platform::records::SocketAddress> upstreams);

// The upstream list the preflight published in `upstreams` (empty before).
platform::runtime::Task<std::vector<platform::records::SocketAddress>> published_upstreams(HomeDnsUpstreams& upstreams);

}  // namespace korvane::mesh_vpn::home_runtime
