#include "mesh_vpn/userspace_gateway/home_dns/tcp/strict_dns_tcp.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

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

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
