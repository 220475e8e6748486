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
using CopyResult = std::expected<void, std::string>;

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

// Client to destination: the stack stream's bytes written to the host
// socket; at the stream's end the host socket's write half is shut down.
Task<CopyResult> copy_to_destination(tcpip::tcp::StackTcpStream& stream, Socket& socket) {
    std::vector<std::uint8_t> buffer(kTcpCopyBuffer);
    for (;;) {
        const std::size_t read = co_await stream.read(buffer);
        if (read == 0) break;
        std::error_code error;
        co_await asio::async_write(socket, asio::buffer(buffer.data(), read),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::unexpected(error.message());
    }
    std::error_code error;
    socket.shutdown(asio::socket_base::shutdown_send, error);
    if (error) co_return std::unexpected(error.message());
    co_return CopyResult{};
}

// Destination to client: the host socket's bytes written into the stack
// stream; at the socket's end the stream's write half is shut down and the
// direction waits until that shutdown has completed (at most 10 seconds).
Task<CopyResult> copy_to_client(Socket& socket, tcpip::tcp::StackTcpStream& stream, runtime::Clock& clock) {
    std::vector<std::uint8_t> buffer(kTcpCopyBuffer);
    for (;;) {
        std::error_code error;
        const std::size_t read =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) break;
        if (error) co_return std::unexpected(error.message());
        std::size_t written = 0;
        while (written < read) {
            auto taken = co_await stream.write(std::span<const std::uint8_t>(buffer.data() + written, read - written));
            if (!taken) co_return std::unexpected(std::string(taken.error().message()));
            written += *taken;
        }
    }
    auto shutdown = stream.shutdown();
    (void)co_await runtime::timeout(clock, kStackShutdownLimit, std::move(shutdown));
    co_return CopyResult{};
}

// The two copy directions, run as coroutines of their own on the flow's
// strand (so the host socket is never used from two threads) and stopped
// by the flow when it ends before them.
class TwoWayCopy {
public:
    TwoWayCopy() : state_(std::make_shared<State>()) {}

    template <std::size_t I>
    void start(const asio::any_io_executor& executor, Task<CopyResult> direction) {
        auto state = state_;
        asio::co_spawn(executor, std::move(direction),
                       asio::bind_cancellation_slot(
                           state->signals[I].slot(), [state](std::exception_ptr failure, CopyResult result) {
                               state->finish(I, failure ? CopyResult(std::unexpected(std::string("copy stopped")))
                                                        : std::move(result));
                           }));
    }

    // Completes once both directions are done (success) or one failed
    // (its error).
    Task<CopyResult> finished() {
        for (;;) {
            if (state_->failure) co_return std::unexpected(*state_->failure);
            if (state_->done == 2) co_return CopyResult{};
            co_await state_->changed.notified();
        }
    }

    // Stops every direction still running and waits until none is.
    Task<void> stop() {
        for (std::size_t i = 0; i < 2; ++i)
            if (!state_->ended[i]) state_->signals[i].emit(asio::cancellation_type::terminal);
        while (state_->running > 0)
            co_await state_->changed.notified();
    }

private:
    struct State {
        std::array<asio::cancellation_signal, 2> signals;
        std::array<bool, 2> ended{};
        std::size_t running = 2;
        std::size_t done = 0;
        std::optional<std::string> failure;
        runtime::Notify changed;

        void finish(std::size_t i, CopyResult result) {
            ended[i] = true;
            --running;
            if (result) {
                ++done;
            } else if (!failure) {
                failure = std::move(result.error());
            }
            changed.notify_one();
        }
    };
    std::shared_ptr<State> state_;
};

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
    TwoWayCopy copy;
    copy.start<0>(executor, copy_to_destination(flow.stream, *egress));
    copy.start<1>(executor, copy_to_client(*egress, flow.stream, *flow.clock));

    // The first tick is taken at once.
    const runtime::Instant first_tick = flow.clock->now();
    for (;;) {
        auto cancelled = flow.cancel.cancelled();
        auto finished = copy.finished();
        auto tick = flow.clock->sleep_until(next_tick(first_tick, flow.clock->now()));
        auto woke = co_await runtime::random_select(std::move(cancelled), std::move(finished), std::move(tick));
        if (woke.index() == 0) break;
        if (woke.index() == 1) {
            const CopyResult& result = std::get<1>(woke);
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
