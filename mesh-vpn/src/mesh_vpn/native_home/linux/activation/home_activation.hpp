// The privileged service's orchestration of one Home connection on Linux.
// `preflight_home_policy` clears what an earlier run left (a stale tunnel,
// a recorded policy), takes the network snapshot and checks the resolver
// set-up. `activate_home_policy` compares the network with that snapshot,
// opens the Home policy's journal and route guardian, creates the tunnel,
// installs the DNS guard and applies routes, policy routing and link DNS;
// a failure undoes what was made. Once applied, the Home policy monitor
// watches the network, the guardian and systemd-resolved until it is
// cancelled or something changes under the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/native_home/linux/routes/home_network.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux::activation {

// The canonical path /etc/resolv.conf must have.
inline constexpr std::string_view kStubResolvConf = "/run/systemd/resolve/stub-resolv.conf";
inline constexpr std::string_view kStubResolverRequiredText =
    "Home on Linux requires /etc/resolv.conf to use the systemd-resolved stub resolver";
inline constexpr std::string_view kStubResolverUnreadableText = "Home on Linux requires systemd-resolved stub DNS: ";
inline constexpr std::string_view kResolverWatchRequiredText =
    "Home requires permission to observe systemd-resolved network policy changes: ";
inline constexpr std::string_view kGuardianStoppedText = "Home route lifetime guardian stopped";

struct HomePreflightResult {
    std::filesystem::path journal_folder;
    routes::HomePolicySnapshot snapshot;
};

platform::runtime::Task<std::expected<HomePreflightResult, errors::ServiceError>> preflight_home_policy(
    std::string tunnel_name, std::filesystem::path journal_folder, const routes::HomeNetworkTools& tools);

// One active Home connection: what it owns, its monitor, and what AddRelays
// needs of its policy.
struct HomeActivationState {
    routes::ActiveHomeConnection connection;
    home_helper::HomeNetworkPolicy policy;
};

platform::runtime::Task<std::expected<std::unique_ptr<HomeActivationState>, errors::ServiceError>> activate_home_policy(
    HomePreflightResult preflight, home_helper::protocol::HomeActivation activation, std::string tunnel_name,
    const routes::HomeNetworkTools& tools);

// What the monitor works on.
struct HomePolicyMonitor {
    routes::HomeNetworkWatch watch;
    home_helper::HomeNetworkPolicy policy;
    std::vector<platform::records::IpAddress> relays;
    std::uint32_t interface_index = 0;
    std::shared_ptr<NativeRouteLease> policy_routing;
    routes::HomeNetworkTools tools;
};

// Runs until `cancel` (success) or until a branch ends with its error.
platform::runtime::Task<routes::Result> monitor_home_policy(HomePolicyMonitor monitor,
                                                            platform::runtime::CancellationToken cancel);

}  // namespace korvane::mesh_vpn::native_home::linux::activation
