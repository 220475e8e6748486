/*
 * Each helper takes the settings by value and returns the changed record, so calls can be nested
 * or chained.
 */
#include "tcpip/stack/stack_settings.hpp"

namespace korvane::tcpip::stack {

StackSettings default_stack_settings() {
    return StackSettings{};
}

StackSettings attach_tcp_pool_lease(StackSettings settings, tcp::socket_pool::TcpPoolLease lease) {
    // The cap is read first because the next line moves the lease away.
    settings.tcp_socket_limit = lease.pool()->lease_socket_cap();
    settings.tcp_pool_lease = std::move(lease);
    return settings;
}

StackSettings replace_stack_filter(StackSettings settings, IpFilterChain filters) {
    settings.ip_filters = std::move(filters);
    return settings;
}

}  // namespace korvane::tcpip::stack
