/*
 * Wires a stack together by creating its queues and handing the two ends of each to the parts that
 * talk through it. Inbound queues run from the port to the UDP socket or the TCP runner, and the
 * outbound queue runs from the UDP sender and the virtual device back to the port. The settings
 * are consumed along the way, and a setting that is refused ends the build with an error before
 * any stack is returned.
 */
#include "tcpip/stack/stack_builder.hpp"

#include "tcpip/device/virt_device.hpp"
#include "tcpip/invariant/invariant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvane::tcpip::stack {

namespace runtime = platform::runtime;
using namespace ip_wire;

namespace {

// Capacities come from the caller's settings; 0 is the caller's mistake.
template <class T>
auto bounded_queue(std::size_t capacity) {
    // A zero capacity is reported through the invariant check, unlike the other refused settings,
    // which come back as a StackIoError.
    if (capacity == 0) {
        invariant_failed("a stack queue needs a capacity of at least 1");
    }
    return runtime::mpsc::channel<T>(capacity);
}

StackIoError invalid(std::string_view text) {
    return StackIoError::invalid_input(std::string(text));
}

}  // namespace

std::expected<void, StackIoError> configure_stack_interface(iface::Interface& interface) {
    // Prefix length 0 leaves no address bits to compare, so each entry spans its whole address
    // family. The same two addresses serve as the gateways below.
    const std::array<IpCidr, 2> addresses = {IpCidr(Ipv4Address(0, 0, 0, 1), 0), IpCidr(Ipv6Address::loopback(), 0)};
    interface.set_addresses(addresses);
    for (const IpAddress gateway : {IpAddress(Ipv4Address(0, 0, 0, 1)), IpAddress(Ipv6Address::loopback())}) {
        // The first route that fails ends the setup, with the addresses already set and any-IP not
        // yet switched on.
        if (auto added = interface.add_default_route(gateway); !added) {
            return std::unexpected(StackIoError::addr_not_available(std::string(added.error().message())));
        }
    }
    interface.set_any_ip(true);
    return {};
}

std::expected<StackBuild, StackIoError> build_user_space_stack(StackSettings settings) {
    return build_user_space_stack(std::move(settings), runtime::system_clock());
}

std::expected<StackBuild, StackIoError> build_user_space_stack(StackSettings settings,
                                                               std::shared_ptr<runtime::Clock> clock) {
    // Checked even when TCP is off, and before any queue exists.
    if (settings.tcp_socket_limit >= kSocketLimitBound) {
        return std::unexpected(invalid(kSocketLimitTooLarge));
    }
    // The outbound queue is made whatever protocols are on, as the port needs its receiving end.
    auto [outbound, outbound_receiver] = bounded_queue<Packet>(settings.stack_queue_capacity);
    PortSenders senders;
    std::optional<runtime::mpsc::Receiver<Packet>> udp_inbound;
    std::optional<runtime::mpsc::Receiver<Packet>> tcp_inbound;
    if (settings.udp_enabled) {
        auto [sender, receiver] = bounded_queue<Packet>(settings.udp_queue_capacity);
        senders.udp.emplace(std::move(sender));
        udp_inbound.emplace(std::move(receiver));
    }
    if (settings.tcp_enabled) {
        auto [sender, receiver] = bounded_queue<Packet>(settings.tcp_queue_capacity);
        senders.tcp.emplace(std::move(sender));
        tcp_inbound.emplace(std::move(receiver));
    }
    if (settings.icmp_enabled) {
        if (!settings.tcp_enabled) {
            return std::unexpected(invalid(kIcmpRequiresTcp));
        }
        // ICMP gets a second sender on the TCP queue, so both protocols share its capacity and
        // reach the runner in one stream. The check above guarantees that the TCP sender exists
        // here.
        senders.icmp.emplace(*senders.tcp);
    }
    // As many buffers as the outbound queue holds: a window's worth of
    // segments sent at once comes back to the stack to be sent again.
    auto pool = std::make_shared<device::PacketPool>(
        std::max<std::size_t>(settings.stack_queue_capacity, device::PacketPool::kDefaultLimit));
    // The port and, further down, the virtual device hold the same pool, so a buffer the owner
    // recycles can be used again by the device. The three empty fields are filled in below as
    // their protocols allow.
    StackBuild build{StackPort(std::move(senders), std::move(settings.ip_filters), std::move(outbound_receiver), pool),
                     std::nullopt, std::nullopt, std::nullopt};
    if (udp_inbound) {
        build.udp_socket.emplace(udp::StackUdpSocket{udp::StackUdpReceiver(std::move(*udp_inbound)),
                                                     udp::StackUdpSender(outbound, settings.mtu)});
    }
    // Without TCP the build is complete here, and the buffer sizes, the lease and the clock play
    // no part.
    if (!tcp_inbound) {
        return build;
    }

    // The stream buffers fall back to the socket sizes as a pair: a caller who supplies them
    // supplies both.
    const TcpStreamBuffers stream = settings.tcp_stream_buffers.value_or(
        TcpStreamBuffers{settings.tcp_socket_rx_buffer, settings.tcp_socket_tx_buffer});
    for (const std::uint32_t size :
         {settings.tcp_socket_rx_buffer, settings.tcp_socket_tx_buffer, stream.receive, stream.send}) {
        if (size == 0) {
            return std::unexpected(invalid(kZeroTcpBuffer));
        }
    }
    // The stricter bound wins, so a limit of 512 with a pool cap of 100 gives 100. This has to be
    // read before the lease is moved into the runner state.
    std::uint64_t limit = settings.tcp_socket_limit;
    if (settings.tcp_pool_lease) {
        limit = std::min(limit, settings.tcp_pool_lease->pool()->lease_socket_cap());
    }

    auto device = device::VirtDevice::create(outbound, settings.tcp_queue_capacity, settings.mtu, std::move(pool));
    iface::Interface interface(settings.mtu);
    if (auto configured = configure_stack_interface(interface); !configured) {
        return std::unexpected(configured.error());
    }
    // The runner state takes the sending end and the listener the receiving end, so accepted
    // streams pass from one to the other.
    auto [accepted, accept_queue] = bounded_queue<tcp::AcceptedTcpStream>(settings.tcp_queue_capacity);
    build.tcp_listener.emplace(std::move(accept_queue));
    build.tcp_runner.emplace(tcp::packet_input::run_stack_tcp_runner(tcp::packet_input::StackTcpRunnerState{
        std::move(*tcp_inbound),
        std::move(device.device),
        std::move(device.ingress),
        std::move(device.ingress_available),
        std::move(interface),
        tcp::packet_input::TcpBufferSizes{settings.tcp_socket_rx_buffer, settings.tcp_socket_tx_buffer, stream.receive,
                                          stream.send},
        limit,
        std::move(settings.tcp_pool_lease),
        std::move(accepted),
        settings.tcp_queue_capacity,
        std::move(clock),
    }));
    return build;
}

}  // namespace korvane::tcpip::stack
