// The TCP side of a stack as one task: the packet input and the socket
// driver race as two coroutines on the task's strand, and the first to end
// ends the other and the runner with its result. The runner ends with
// success when the port is gone (its inbound queue closed) and with an
// error when an admission queue's receiver is gone, the ingress queue
// closed, the pool failed or the driver's accounting broke. Ending drops
// every socket; streams then see their connection gone.
#pragma once

#include "tcpip/iface/interface.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/tcp/packet_input/packet_input.hpp"
#include "tcpip/tcp/socket_driver.hpp"
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace korvane::tcpip::tcp::packet_input {

// What the builder gives the runner.
struct StackTcpRunnerState {
    platform::runtime::mpsc::Receiver<Packet> inbound;
    std::shared_ptr<DriverDevice> device;
    platform::runtime::mpsc::Sender<Packet> ingress;
    std::shared_ptr<std::atomic<bool>> ingress_available;
    iface::Interface interface;
    TcpBufferSizes buffers;
    // The effective socket limit.
    std::uint64_t socket_limit = 0;
    std::optional<socket_pool::TcpPoolLease> lease;
    platform::runtime::mpsc::Sender<AcceptedTcpStream> accepted;
    // The socket-creation queue's capacity.
    std::size_t creation_capacity = 1;
    std::shared_ptr<platform::runtime::Clock> clock;
};

// The runner task; it starts when spawned.
using StackTcpRunner = platform::runtime::Task<std::expected<void, StackIoError>>;

StackTcpRunner run_stack_tcp_runner(StackTcpRunnerState state);

}  // namespace korvane::tcpip::tcp::packet_input
