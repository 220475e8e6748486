#include "tcpip/tcp/packet_input/stack_tcp_runner.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

#include <random>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::tcpip::tcp::packet_input {

namespace runtime = platform::runtime;

namespace {

using Outcome = std::expected<void, StackIoError>;

runtime::Task<Outcome> run_input(TcpPacketInput input) {
    co_return co_await input.run();
}

// Which branch goes first when both are ready, drawn anew for each runner.
bool input_first() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) != 0;
}

}  // namespace

StackTcpRunner run_stack_tcp_runner(StackTcpRunnerState state) {
    // The socket notifier serves as the ingress notifier too: the driver
    // then waits on one notifier.
    runtime::Notify socket_notifier;
    auto [creations, created] = runtime::mpsc::channel<TcpSocketCreation>(state.creation_capacity);
    const std::size_t limit = static_cast<std::size_t>(state.socket_limit);

    TcpPacketInput input(TcpPacketInputParts{
        std::move(state.inbound), std::move(state.ingress), std::move(state.ingress_available), socket_notifier,
        socket_notifier, std::move(creations), std::move(state.accepted), runtime::Semaphore(limit), state.socket_limit,
        std::move(state.lease), state.buffers, std::make_shared<TcpTupleIndex>()});
    TcpSocketDriverParts driver{std::move(state.interface),
                                std::move(state.device),
                                std::move(created),
                                socket_notifier,
                                std::nullopt,
                                std::move(state.clock),
                                state.buffers.socket_send,
                                limit};
    // Both branches are made before the wait, so nothing of them lives in
    // the awaited expression.
    auto input_branch = run_input(std::move(input));
    auto driver_branch = run_tcp_socket_driver(std::move(driver));
    Outcome outcome;
    if (input_first()) {
        auto ended = co_await runtime::select(std::move(input_branch), std::move(driver_branch));
        if (ended.index() == 0) {
            outcome = std::get<0>(std::move(ended));
        } else {
            outcome = std::unexpected(std::get<1>(std::move(ended)));
        }
    } else {
        auto ended = co_await runtime::select(std::move(driver_branch), std::move(input_branch));
        if (ended.index() == 1) {
            outcome = std::get<1>(std::move(ended));
        } else {
            outcome = std::unexpected(std::get<0>(std::move(ended)));
        }
    }
    if (outcome) {
        KLOG_TRACE(kTcpTarget, "VirtDevice::poll thread exited");
    }
    co_return outcome;
}

}  // namespace korvane::tcpip::tcp::packet_input
