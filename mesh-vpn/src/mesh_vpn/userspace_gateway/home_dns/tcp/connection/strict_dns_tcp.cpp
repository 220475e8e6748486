#include "mesh_vpn/userspace_gateway/home_dns/tcp/connection/strict_dns_tcp.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using HalfResult = std::expected<void, ServiceError>;

// What the two halves of one connection share.
struct Halves {
    explicit Halves(rt::CancellationToken token) : token(std::move(token)) {}
    rt::CancellationToken token;
    std::optional<ServiceError> failure;
    unsigned ended = 0;
    rt::Notify changed;
};

// Runs one half to its end, then stays until the other has ended too, so
// that the select joining them decides only when both are done: neither
// half is ever stopped by the select itself.
rt::Task<std::monostate> run_half(std::shared_ptr<Halves> halves, rt::Task<HalfResult> half) {
    HalfResult outcome;
    {
        // The half's frame (and what it holds: its queue ends, its stream)
        // goes as soon as it has ended, before the other half is waited for.
        rt::Task<HalfResult> running = std::move(half);
        outcome = co_await std::move(running);
    }
    if (!outcome && !halves->failure) {
        halves->failure = std::move(outcome.error());
        halves->token.cancel();
    }
    ++halves->ended;
    halves->changed.notify_waiters();
    while (halves->ended < 2) {
        auto changed = halves->changed.notified();
        co_await std::move(changed);
    }
    co_return std::monostate{};
}

}  // namespace

rt::Task<HalfResult> join_home_dns_tcp_halves(rt::CancellationToken halves_token, rt::Task<HalfResult> local,
                                              rt::Task<HalfResult> upstream) {
    auto halves = std::make_shared<Halves>(std::move(halves_token));
    auto local_half = run_half(halves, std::move(local));
    auto upstream_half = run_half(halves, std::move(upstream));
    auto both = rt::select(std::move(local_half), std::move(upstream_half));
    co_await std::move(both);
    if (halves->failure) co_return std::unexpected(std::move(*halves->failure));
    co_return HalfResult{};
}

rt::Task<HalfResult> serve_home_dns_tcp_with(HomeDnsReadBuffer client,
                                             admission::home_authorization::HomeAuthorization authorization,
                                             HomeDnsTcpContext context, rt::CancellationToken forwarder_token,
                                             HomeDnsTcpUpstreamHalf upstream) {
    // One observation for the connection, when the client's DNS is
    // observed and the budget has room for it (else it runs unobserved).
    std::shared_ptr<observer::DnsObserver> observation;
    if (context.observations)
        observation =
            observer::start_dns_observation(authorization, context.budget, context.device, context.observations);

    auto [query_sender, query_receiver] = rt::mpsc::channel<HomeDnsTcpQuery>(kHomeDnsTcpQuerySlots);
    const rt::CancellationToken halves_token = forwarder_token.child_token();
    auto [answer_sender, answer_receiver] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);

    HomeDnsResolverContext resolver{authorization, halves_token,         context.resolvers,
                                    observation,   context.observations, context.mdns_addresses};
    auto local =
        run_home_dns_tcp_local_io(authorization, context.budget, context.device, halves_token, std::move(client),
                                  std::move(query_sender), std::move(answer_receiver), observation != nullptr);
    auto resolving = upstream(std::move(resolver), std::move(query_receiver), std::move(answer_sender));
    auto joined = join_home_dns_tcp_halves(halves_token, std::move(local), std::move(resolving));
    HalfResult served = co_await std::move(joined);
    // The observer finishes what it holds and goes with its last holder.
    observation.reset();
    co_return served;
}

rt::Task<HalfResult> serve_home_dns_tcp(tcpip::tcp::StackTcpStream stream,
                                        admission::home_authorization::HomeAuthorization authorization,
                                        HomeDnsTcpContext context, rt::CancellationToken forwarder_token) {
    HomeDnsReadBuffer client(std::make_shared<StackTcpDnsStream>(std::move(stream)));
    auto serve = serve_home_dns_tcp_with(std::move(client), std::move(authorization), std::move(context),
                                         std::move(forwarder_token), run_home_dns_tcp_upstream);
    co_return co_await std::move(serve);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
