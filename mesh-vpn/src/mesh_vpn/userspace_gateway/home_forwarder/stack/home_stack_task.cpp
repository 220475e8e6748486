#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_task.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack {

namespace rt = platform::runtime;
using platform::logging::field;
using rt::Task;

Task<void> run_home_stack(tcpip::stack::StackTcpRunner runner, rt::CancellationToken token) {
    auto cancelled = token.cancelled();
    auto woke = co_await rt::random_select(std::move(runner), std::move(cancelled));
    if (woke.index() == 0) {
        const auto& ended = std::get<0>(woke);
        if (!ended)
            KLOG_ERROR(kStackLogTarget, kStackStoppedEvent, field("error", std::string(ended.error().message())));
    }
}

Task<void> pump_home_stack_egress(std::shared_ptr<tcpip::stack::StackPort> port, HomeEgressQueue egress_queue,
                                  HomeAuthorization authorization, rt::CancellationToken token,
                                  HomeTunnelAddresses tunnel_addresses, std::uint16_t mtu) {
    const rt::CancellationToken authorization_token =
        admission::home_authorization::home_authorization_token(authorization);
    StackPortOutput output(*port);
    std::optional<HomeStackItem> first;
    {
        auto stopped = token.cancelled();
        auto revoked = authorization_token.cancelled();
        auto next = output.next_item();
        auto woke = co_await rt::select(std::move(stopped), std::move(revoked), std::move(next));
        if (woke.index() != 2) co_return;
        first.emplace(std::move(std::get<2>(woke)));
    }
    auto run = run_home_stack_egress_authorized(token, authorization, std::move(*first), output, mtu, tunnel_addresses,
                                                egress_queue);
    auto stopped = token.cancelled();
    auto woke = co_await rt::select(std::move(stopped), std::move(run));
    if (woke.index() == 0) co_return;
    const auto& outcome = std::get<1>(woke);
    if (!outcome && !outcome.error().is<ServiceError::HomeReadmissionRequired>())
        KLOG_ERROR(kStackLogTarget, kEgressStoppedEvent, field("error", errors::to_string(outcome.error())));
}

Task<void> run_home_stack_workers(HomeStackWorkerInputs inputs) {
    rt::TaskSet<void> workers;
    const rt::CancellationToken& token = inputs.token;
    workers.spawn(run_home_stack(std::move(inputs.runner), token));
    workers.spawn(tcp::run_home_tcp_worker(tcp::HomeTcpWorkerInputs{
        inputs.authorization, inputs.host_dns, inputs.virtual_dns_endpoints, inputs.budget, token,
        std::move(inputs.listener), inputs.tunnel_addresses.ipv4, inputs.tunnel_addresses.ipv6, inputs.dns}));
    HomeUdpWorkerInputs udp_inputs{std::move(inputs.udp_socket),
                                   inputs.authorization,
                                   inputs.host_dns,
                                   inputs.tunnel_addresses.ipv4,
                                   inputs.tunnel_addresses.ipv6,
                                   inputs.mtu,
                                   inputs.budget,
                                   token,
                                   inputs.virtual_dns_endpoints,
                                   nullptr};
    workers.spawn(inputs.udp_worker ? inputs.udp_worker(std::move(udp_inputs))
                                    : udp::run_home_udp_worker(std::move(udp_inputs)));
    workers.spawn(pump_home_stack_egress(inputs.port, inputs.egress_queue, inputs.authorization, token,
                                         inputs.tunnel_addresses, inputs.mtu));

    {
        auto finished = workers.join_next();
        auto cancelled = token.cancelled();
        auto woke = co_await rt::random_select(std::move(finished), std::move(cancelled));
        if (woke.index() == 0) {
            const auto& ended = std::get<0>(woke);
            if (ended && !*ended && ended->error().is_panic())
                KLOG_ERROR(kStackLogTarget, kWorkerFailedEvent, field("error", ended->error().message()));
            token.cancel();
        }
    }
    for (;;) {
        auto next = workers.join_next();
        auto ended = co_await std::move(next);
        if (!ended) break;
    }
    inputs.port.reset();
    inputs.reservation_guard.reset();
    inputs.lease.reset();
    if (inputs.stopped_by_itself) {
        auto retire = inputs.stopped_by_itself();
        co_await std::move(retire);
    }
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack
