// Builds one complete, independent stack from its settings: the port its
// owner feeds packets through and reads them from, and, as switched on,
// the UDP socket, the TCP listener and the TCP runner task. The builder
// starts nothing: the caller spawns the runner and drives the port.
// Dropping the port closes the inbound queues, which ends the runner and
// the UDP receive side.
#pragma once

#include "tcpip/iface/interface.hpp"
#include "tcpip/stack/stack_port.hpp"
#include "tcpip/stack/stack_settings.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/tcp/packet_input/stack_tcp_runner.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace korvane::tcpip::stack {

using tcp::packet_input::StackTcpRunner;

inline constexpr std::string_view kSocketLimitTooLarge = "TCP socket limit exceeds semaphore capacity";
inline constexpr std::string_view kIcmpRequiresTcp = "ICMP requires TCP";
inline constexpr std::string_view kZeroTcpBuffer = "TCP buffer capacity must be nonzero and addressable";
// The socket limit must stay below this.
inline constexpr std::uint64_t kSocketLimitBound = std::uint64_t{1} << 61;

struct StackBuild {
    StackPort port;
    // Present when TCP is on.
    std::optional<StackTcpRunner> tcp_runner;
    std::optional<tcp::StackTcpListener> tcp_listener;
    // Present when UDP is on.
    std::optional<udp::StackUdpSocket> udp_socket;
};

// The interface as every stack's runner has it: addresses 0.0.0.1/0 and
// ::1/0 as default routes, any-IP on, so it takes packets for every
// destination. Address-not-available with the route table's text when a
// route cannot be added.
std::expected<void, StackIoError> configure_stack_interface(iface::Interface& interface);

// The runner's stack time comes from the system clock.
std::expected<StackBuild, StackIoError> build_user_space_stack(StackSettings settings);
// The same with the clock the runner's socket driver reads.
std::expected<StackBuild, StackIoError> build_user_space_stack(StackSettings settings,
                                                               std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::tcpip::stack
