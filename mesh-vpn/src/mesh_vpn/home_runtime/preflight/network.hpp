// The network preflight of a Home host: before the host serves Home clients
// it checks that the policy's selected interface is present and unchanged
// and connected to exactly the approved networks (waiting up to 60 s for
// networks still coming up), that the home resolver answers over UDP
// (retrying with delays of 1, 2, 4, 8, 16 and then 30 s for as long as it
// does not), and then publishes the resolver upstreams that strict Home DNS
// uses. Each step shows on the status hub (phase 1).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_runtime/dns_upstreams.hpp"
#include "mesh_vpn/home_setup/resolver.hpp"
#include "mesh_vpn/home_setup/survey.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_runtime::preflight {

inline constexpr std::string_view kPreflightLogTarget = "mesh_vpn::home_runtime::preflight::network";

inline constexpr std::string_view kCheckingStatus = "Checking the home network and resolver";
inline constexpr std::string_view kWaitingForNetworksStatus = "Waiting for the approved home networks to connect";
inline constexpr std::string_view kWaitingForResolverStatus =
    "Waiting for the home DNS resolver; retrying automatically";
inline constexpr std::string_view kNetworksTimedOutText =
    "The approved home networks did not all connect in time; review the home network";
inline constexpr std::string_view kReviewPrefix = "Home network needs review: ";

inline constexpr platform::runtime::Duration kApprovedNetworkWait = std::chrono::seconds(60);
inline constexpr platform::runtime::Duration kProbeTransportTimeout = std::chrono::seconds(5);
inline constexpr platform::runtime::Duration kProbeBound = std::chrono::seconds(30);
inline constexpr platform::runtime::Duration kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr platform::runtime::Duration kLongestRetryDelay = std::chrono::seconds(30);

// Success, or the one user-facing text of the failure.
using PreflightResult = std::expected<void, std::string>;

// What the preflight runs against: the program passes the system clock, the
// process's Home setup state and the real probe; tests their own.
struct PreflightEnvironment {
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
    home_setup::HomeSetupState* setup = &home_setup::home_setup_state();
};

// The delay after `delay`: doubled, at most 30 s.
platform::runtime::Duration next_retry_delay(platform::runtime::Duration delay);

// The upstream list: the strict resolver's address and the surveyed
// resolvers' addresses, sorted (IPv4 first, then the bytes), each once, on
// port 53 (IPv6 without flow information or scope). A surveyed loopback
// resolver (systemd-resolved's 127.0.0.53 from /etc/resolv.conf, a local
// cache) is the host's own and is taken only with `loopback_accepted`, the
// same consent a loopback strict resolver needs.
std::vector<platform::records::SocketAddress> build_upstream_list(
    const platform::records::SocketAddress& strict_resolver, const std::vector<home_setup::ResolverCandidate>& surveyed,
    bool loopback_accepted);

// The whole preflight. On failure nothing is published and the slots keep
// what they held. The status hub, the upstreams and the environment's
// state must outlive it.
platform::runtime::Task<PreflightResult> run_network_preflight(home::HostHomePolicy policy, telemetry::StatusHub& hub,
                                                               HomeDnsUpstreams& upstreams,
                                                               PreflightEnvironment environment = {});

// Runs `preflight` until `token` is cancelled; the token is looked at first
// on every wake-up. Nothing when cancelled (the preflight is dropped
// unfinished and publishes nothing).
platform::runtime::Task<std::optional<PreflightResult>> preflight_with_cancellation(
    platform::runtime::CancellationToken token, platform::runtime::Task<PreflightResult> preflight);

}  // namespace korvane::mesh_vpn::home_runtime::preflight
