#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace korvane::mesh_vpn::gateway::egress {

tcpip::stack::StackSettings gateway_stack_settings(std::size_t mtu, std::uint64_t limit) {
    tcpip::stack::StackSettings settings = tcpip::stack::default_stack_settings();
    settings.udp_enabled = true;
    settings.tcp_enabled = true;
    settings.icmp_enabled = false;
    settings.stack_queue_capacity = 512;
    settings.udp_queue_capacity = 512;
    settings.tcp_queue_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(limit, 512));
    settings.tcp_socket_limit = limit;
    settings.tcp_stream_buffers = tcpip::stack::TcpStreamBuffers{32'768, 32'768};
    settings.mtu = mtu;
    settings.tcp_socket_rx_buffer = 393'216;
    settings.tcp_socket_tx_buffer = 819'200;
    return settings;
}

std::uint64_t next_tcp_capacity(std::uint64_t current, std::uint64_t limit) {
    const std::uint64_t step = current >= 130 ? current / 2 : 64;
    std::uint64_t next = 0;
    if (__builtin_add_overflow(current, step, &next)) next = std::numeric_limits<std::uint64_t>::max();
    return std::min(next, limit);
}

errors::ServiceError gateway_cancelled_error() {
    return errors::ServiceError{errors::ServiceError::State{std::string(kGatewayCancelledText)}};
}

}  // namespace korvane::mesh_vpn::gateway::egress
