#include "mesh_vpn/home_runtime/stack_reservation.hpp"

#include <utility>

namespace korvane::mesh_vpn::home_runtime {

HomeStackReservation::HomeStackReservation(home_budget::HomeReservation reservation,
                                           tcpip::stack::IpFilterChain filters)
    : reservation_(std::move(reservation)), filters_(std::move(filters)) {}

std::expected<HomeStackSetup, errors::ServiceError> consume_home_stack_reservation(HomeStackReservation& reservation) {
    std::optional<home_budget::HomeReservation> taken;
    tcpip::stack::IpFilterChain filters;
    {
        std::lock_guard lock(reservation.mutex_);
        taken = std::exchange(reservation.reservation_, std::nullopt);
        filters = std::exchange(reservation.filters_, {});
    }
    if (!taken) {
        return std::unexpected(
            errors::ServiceError{errors::ServiceError::State{std::string(kStackReservationConsumedText)}});
    }

    HomeForwarderParams params;
    params.mtu = taken->stack_value();

    auto settings = tcpip::stack::default_stack_settings();
    settings.udp_enabled = true;
    settings.tcp_enabled = true;
    settings.icmp_enabled = false;
    settings.stack_queue_capacity = kHomeStackQueueCapacity;
    settings.udp_queue_capacity = kHomeStackQueueCapacity;
    settings.tcp_queue_capacity = kHomeStackQueueCapacity;
    if (auto lease = taken->take_tcp_pool_lease()) {
        settings = tcpip::stack::attach_tcp_pool_lease(std::move(settings), std::move(*lease));
    }
    settings.tcp_stream_buffers = tcpip::stack::TcpStreamBuffers{params.receive_staging, params.send_staging};
    settings.tcp_socket_rx_buffer = params.tcp_receive_buffer;
    settings.tcp_socket_tx_buffer = params.tcp_send_buffer;
    settings.mtu = params.mtu;
    // The default filter stays first; the forwarder's own run after it.
    auto chain = settings.ip_filters;
    for (auto& filter : filters)
        chain.push_back(std::move(filter));
    settings = tcpip::stack::replace_stack_filter(std::move(settings), std::move(chain));

    return HomeStackSetup{std::move(settings), params, std::make_shared<HomeStackCounters>(),
                          std::make_shared<HomeStackReservationGuard>(std::move(*taken))};
}

}  // namespace korvane::mesh_vpn::home_runtime
