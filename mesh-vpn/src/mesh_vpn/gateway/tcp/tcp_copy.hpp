// The two-way byte copy between a stack TCP stream and a host TCP socket,
// shared by the gateway's TCP egress flows and the Home forwarder's TCP
// connections. Each direction has its own 32,768-byte buffer. A direction
// whose reader reaches the end shuts down the other side's write half and
// counts as done only once that shutdown has completed; the stack's
// shutdown ends with the FIN exchange, waited for at most 10 seconds, so a
// release that follows never resets a connection whose last bytes are
// still in flight.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::gateway::tcp {

inline constexpr std::chrono::seconds kStackShutdownLimit{10};
inline constexpr std::size_t kTcpCopyBuffer = 32'768;

// Success, or the text of the I/O error that ended a direction.
using TcpCopyResult = std::expected<void, std::string>;

// The two copy directions, run as coroutines of their own on the caller's
// strand (so the host socket is never used from two threads) and stopped
// by the caller when it ends before them. The stream, the socket and the
// clock must outlive `stop`.
class TcpTwoWayCopy {
public:
    TcpTwoWayCopy();

    void start(const asio::any_io_executor& executor, tcpip::tcp::StackTcpStream& stream, asio::ip::tcp::socket& socket,
               platform::runtime::Clock& clock);

    // Completes once both directions are done (success) or one failed
    // (its error).
    platform::runtime::Task<TcpCopyResult> finished();

    // Stops every direction still running and waits until none is.
    platform::runtime::Task<void> stop();

private:
    struct State {
        std::array<asio::cancellation_signal, 2> signals;
        std::array<bool, 2> ended{};
        std::size_t running = 2;
        std::size_t done = 0;
        std::optional<std::string> failure;
        platform::runtime::Notify changed;

        void finish(std::size_t i, TcpCopyResult result);
    };
    void start_direction(std::size_t index, const asio::any_io_executor& executor,
                         platform::runtime::Task<TcpCopyResult> direction);

    std::shared_ptr<State> state_;
};

}  // namespace korvane::mesh_vpn::gateway::tcp
