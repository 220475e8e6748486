// Whether the host can reach the IPv6 internet, as the gateway's DNS path
// reads it: probed once at gateway start and again every 10 seconds by a
// watch task that lives as long as the gateway.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::gateway::egress {

inline constexpr std::chrono::seconds kIpv6EgressProbeInterval{10};

struct Ipv6EgressWatch {
    // Written only by the watch task; read by anyone.
    std::shared_ptr<std::atomic<bool>> available;
    platform::runtime::JoinHandle<void> task;
};

// Probes once (`probe_ipv6_egress`), logs "gateway IPv6 egress detected"
// and spawns on the calling runtime the task that probes again on every
// tick of `clock` and logs "gateway IPv6 egress changed" when the answer
// changes; it ends when `shutdown` is cancelled. `clock` lives as long as
// the task.
Ipv6EgressWatch start_ipv6_egress_watch(platform::runtime::CancellationToken shutdown,
                                        std::shared_ptr<platform::runtime::Clock> clock);
// The same with the probe given.
Ipv6EgressWatch start_ipv6_egress_watch(platform::runtime::CancellationToken shutdown,
                                        std::shared_ptr<platform::runtime::Clock> clock, std::function<bool()> probe);

}  // namespace korvane::mesh_vpn::gateway::egress
