#include "mesh_vpn/gateway/tcp/tcp_egress_flow.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_copy.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/random_select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::tcp {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;
using runtime::Task;
using Socket = asio::ip::tcp::socket;

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

// The ticker's next due time: the next whole period after `now` counted
// from `first`, so ticks missed while the flow was busy are skipped.
runtime::Instant next_tick(runtime::Instant first, runtime::Instant now) {
    const auto periods = (now - first) / kTcpReauthorizationPeriod + 1;
    return first + periods * std::chrono::duration_cast<runtime::Duration>(kTcpReauthorizationPeriod);
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The end of a flow, in the order the flow lets go of what it holds.
void release_client(tcpip::tcp::StackTcpStream& stream) {
    tcpip::tcp::close_tcp_stream_on_drop(std::move(stream));
}

}  // namespace

bool refused_egress_destination(const asio::ip::address& destination) {
    const auto address = unmapped(destination);
    if (address.is_unspecified() || address.is_loopback()) return true;
    if (address.is_v4()) {
        const auto value = address.to_v4().to_uint();
        return (value >> 16) == 0xa9fe || (value >> 24) == 0;
    }
    return address.to_v6().is_link_local();
}

Task<void> run_tcp_egress_flow(TcpEgressFlow flow) {
    const bool refused = refused_egress_destination(flow.destination.address());
    std::shared_ptr<const void> client =
        refused ? nullptr : flow.admission->admit_flow(flow.source.address(), flow.public_destination);
    if (!client) {
        release_client(flow.stream);
        co_return;
    }

    auto connect = egress::connect_first_tcp_egress(flow.targets);
    auto connected = co_await runtime::timeout(*flow.clock, kTcpEgressConnectLimit, std::move(connect));
    if (!connected) {
        KLOG_DEBUG(kLogTarget, kEgressTimedOutEvent, field("source", endpoint_text(flow.source)),
                   field("destination", endpoint_text(flow.destination)));
        release_client(flow.stream);
        co_return;
    }
    if (!*connected) {
        KLOG_DEBUG(kLogTarget, kEgressFailedEvent, field("source", endpoint_text(flow.source)),
                   field("destination", endpoint_text(flow.destination)),
                   field("error", errors::to_string(connected->error())));
        release_client(flow.stream);
        co_return;
    }
    egress::TcpEgressStream egress = std::move(**connected);

    auto executor = co_await asio::this_coro::executor;
    TcpTwoWayCopy copy;
    copy.start(executor, flow.stream, *egress, *flow.clock);

    // The first tick is taken at once.
    const runtime::Instant first_tick = flow.clock->now();
    for (;;) {
        auto cancelled = flow.cancel.cancelled();
        auto finished = copy.finished();
        auto tick = flow.clock->sleep_until(next_tick(first_tick, flow.clock->now()));
        auto woke = co_await runtime::random_select(std::move(cancelled), std::move(finished), std::move(tick));
        if (woke.index() == 0) break;
        if (woke.index() == 1) {
            const TcpCopyResult& result = std::get<1>(woke);
            if (!result) {
                KLOG_DEBUG(kLogTarget, kForwardingEndedEvent, field("source", endpoint_text(flow.source)),
                           field("destination", endpoint_text(flow.destination)), field("error", result.error()));
            }
            break;
        }
        if (!flow.admission->admit_flow(flow.source.address(), flow.public_destination)) break;
    }

    auto stopped = copy.stop();
    co_await std::move(stopped);
    std::error_code ignored;
    egress->close(ignored);
    egress.reset();
    client.reset();
    flow.permit = runtime::SemaphorePermit();
    release_client(flow.stream);
}

}  // namespace korvane::mesh_vpn::gateway::tcp
