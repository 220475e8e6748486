// The one-time reservation behind a Home forwarder's user-space stack: the
// Home budget's stack reservation (its charges, the socket pool lease and
// the stack MTU) with the extra address filters the forwarder wants. It is
// consumed exactly once into the stack's settings, its fixed forwarding
// parameters, a fresh counter record and a guard that gives the charges
// back to the budget when its last holder lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "tcpip/stack/stack_settings.hpp"

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::string_view kStackReservationConsumedText = "Home stack reservation was already consumed";

// Fixed for every Home forwarder stack, in the gateway's order: the TCP
// socket buffers (receive, send), the stream staging buffers (receive,
// send), then the stack MTU the reservation carries.
struct HomeForwarderParams {
    std::uint32_t tcp_receive_buffer = 393'216;
    std::uint32_t tcp_send_buffer = 819'200;
    std::uint32_t receive_staging = 32'768;
    std::uint32_t send_staging = 32'768;
    std::uint16_t mtu = 0;
    friend bool operator==(const HomeForwarderParams&, const HomeForwarderParams&) = default;
};

inline constexpr std::size_t kHomeStackQueueCapacity = 32;

// Per-stack packet counts, shared by the stack's workers.
struct HomeStackCounters {
    std::atomic<std::uint64_t> packets_in{0};
    std::atomic<std::uint64_t> packets_out{0};
    std::atomic<std::uint64_t> packets_dropped{0};
};

// Holds the consumed budget reservation; dropping the last holder refunds
// it.
struct HomeStackReservationGuard {
    home_budget::HomeReservation reservation;
};

struct HomeStackSetup {
    tcpip::stack::StackSettings settings;
    HomeForwarderParams params;
    std::shared_ptr<HomeStackCounters> counters;
    std::shared_ptr<HomeStackReservationGuard> guard;
};

class HomeStackReservation {
public:
    // `reservation` is a stack reservation of the Home budget; `filters`
    // run after the stack's default address filter.
    HomeStackReservation(home_budget::HomeReservation reservation, tcpip::stack::IpFilterChain filters = {});
    HomeStackReservation(const HomeStackReservation&) = delete;
    HomeStackReservation& operator=(const HomeStackReservation&) = delete;

private:
    friend std::expected<HomeStackSetup, errors::ServiceError> consume_home_stack_reservation(
        HomeStackReservation& reservation);

    std::mutex mutex_;
    std::optional<home_budget::HomeReservation> reservation_;
    tcpip::stack::IpFilterChain filters_;
};

// The stack settings: the defaults with UDP and TCP on, ICMP off, the three
// packet queues at 32, the reservation's pool lease (which sets the socket
// limit to the pool's cap per lease), the forwarding parameters' buffers
// and MTU, and the reservation's filters after the default one. A second
// call fails with the service-state error "Home stack reservation was
// already consumed".
std::expected<HomeStackSetup, errors::ServiceError> consume_home_stack_reservation(HomeStackReservation& reservation);

}  // namespace korvane::mesh_vpn::home_runtime
