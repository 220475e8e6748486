#include "mesh_vpn/gateway/egress/ipv6_egress_watch.hpp"

#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::gateway::egress {

namespace {

using platform::runtime::Task;

constexpr std::string_view kLogTarget = "mesh_vpn::gateway::egress";

Task<void> watch_ipv6_egress(platform::runtime::CancellationToken shutdown,
                             std::shared_ptr<platform::runtime::Clock> clock, std::function<bool()> probe,
                             std::shared_ptr<std::atomic<bool>> available) {
    auto next = clock->now() + kIpv6EgressProbeInterval;
    for (;;) {
        auto woke = co_await platform::runtime::select(shutdown.cancelled(), clock->sleep_until(next));
        if (woke.index() == 0) co_return;
        // Missed ticks are skipped, not made up.
        next += kIpv6EgressProbeInterval;
        if (next <= clock->now()) next = clock->now() + kIpv6EgressProbeInterval;
        const bool now_available = probe();
        if (available->exchange(now_available) != now_available) {
            KLOG_INFO(kLogTarget, "gateway IPv6 egress changed", platform::logging::field("available", now_available));
        }
    }
}

}  // namespace

Ipv6EgressWatch start_ipv6_egress_watch(platform::runtime::CancellationToken shutdown,
                                        std::shared_ptr<platform::runtime::Clock> clock, std::function<bool()> probe) {
    const bool first = probe();
    auto available = std::make_shared<std::atomic<bool>>(first);
    KLOG_INFO(kLogTarget, "gateway IPv6 egress detected", platform::logging::field("available", first));
    auto task =
        platform::runtime::spawn(watch_ipv6_egress(std::move(shutdown), std::move(clock), std::move(probe), available));
    return Ipv6EgressWatch{std::move(available), std::move(task)};
}

Ipv6EgressWatch start_ipv6_egress_watch(platform::runtime::CancellationToken shutdown,
                                        std::shared_ptr<platform::runtime::Clock> clock) {
    return start_ipv6_egress_watch(std::move(shutdown), std::move(clock), [] { return probe_ipv6_egress(); });
}

}  // namespace korvane::mesh_vpn::gateway::egress
