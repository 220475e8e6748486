// What a TCP socket sees of its interface while it handles a segment or
// builds one: the current stack instant, the device's MTU, the interface's
// random state and the delivery groups of the interface's peers with the
// latch that keeps the first delivery-accounting error. The interface owns
// one and hands it to each socket call.
#pragma once

#include "tcpip/socket/tcp/delivery/delivery_slab.hpp"
#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"
#include "tcpip/socket/tcp/stack_random.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstddef>
#include <optional>

namespace korvane::tcpip::socket::tcp {

struct InterfaceContext {
    stack_time::StackInstant now;
    // The device's MTU: the largest IP packet, header included.
    std::size_t mtu;
    StackRandom rand;
    // The peers' delivery groups and the delivery-error latch.
    delivery::DeliverySlab delivery;

    // Keeps the first error a socket reported; later ones do not replace
    // it.
    void latch_delivery_error(delivery::TcpDeliveryError error) { delivery.latch_delivery_error(error); }
    const std::optional<delivery::TcpDeliveryError>& delivery_error() const { return delivery.delivery_error(); }
};

}  // namespace korvane::tcpip::socket::tcp
