// The runtime binding of the asynchronous QUIC layer: the one object through
// which the endpoint driver, the connection drivers and the stream handles
// reach the program's asynchronous runtime (its clock, timers, task
// spawning, and adoption of UDP sockets into its I/O reactor). It is the
// runtime's handle plus a clock: the system clock in the programs, a manual
// clock in tests, which then drives every QUIC timer. Shared by reference
// count between an endpoint and all its connections.
#pragma once

#include <memory>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "quic/runtime/poll.hpp"
#include "quic/runtime/udp_socket.hpp"
#include "quic/timing/duration.hpp"
#include "quic/udp/socket_ops.hpp"

namespace korvane::quic::runtime {

// A timer armed for one instant; owned by one task.
class Timer {
public:
    virtual ~Timer() = default;
    // Arms the timer for `deadline`, replacing the instant it had.
    virtual void rearm_timer(Instant deadline) = 0;
    // Fired once the clock has reached the deadline (and every poll after,
    // until re-armed); otherwise pending, and `waker` is woken when it fires.
    virtual TimerPoll poll_timer(const Waker& waker) = 0;
};

class RuntimeBinding {
public:
    RuntimeBinding(platform::runtime::Handle runtime, std::shared_ptr<platform::runtime::Clock> clock)
        : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

    // The binding for the runtime the calling thread belongs to, with
    // `clock`; null outside any runtime.
    static std::shared_ptr<RuntimeBinding> current_runtime_binding(
        std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock());

    // The clock's monotonic instant.
    Instant clock_now() const;
    // A timer that fires at `deadline`.
    std::unique_ptr<Timer> create_timer(Instant deadline) const;
    // Starts `task` detached: nobody waits for it.
    void spawn_task(platform::runtime::Task<void> task) const;
    // Takes ownership of `socket_fd` (a UDP socket of either family),
    // prepares it for QUIC and registers it with the runtime's reactor. On
    // failure the descriptor is closed and the error returned.
    IoResult<std::shared_ptr<UdpSocket>> wrap_udp_socket(
        int socket_fd, std::shared_ptr<udp::SocketOps> ops = udp::system_socket_ops()) const;

    const platform::runtime::Handle& runtime() const { return runtime_; }
    const std::shared_ptr<platform::runtime::Clock>& clock() const { return clock_; }

private:
    platform::runtime::Handle runtime_;
    std::shared_ptr<platform::runtime::Clock> clock_;
};

// QUIC instants count from the steady clock's epoch, so every binding and
// both clocks agree on them.
Instant to_quic_instant(platform::runtime::Instant instant);
platform::runtime::Instant to_clock_instant(Instant instant);

}  // namespace korvane::quic::runtime
