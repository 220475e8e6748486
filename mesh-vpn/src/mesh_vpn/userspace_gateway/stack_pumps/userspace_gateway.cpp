/*
 * Keeps the first fatal error of a gateway run and builds the record whose two doors share one
 * stack port.
 */
#include "mesh_vpn/userspace_gateway/stack_pumps/userspace_gateway.hpp"

#include <utility>

namespace korvane::mesh_vpn::userspace_gateway {

namespace rt = platform::runtime;

void GatewayRunEnd::end(ServiceError error) {
    {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
    }
    // The error is stored before the token fires, so a task woken by the token finds it; the mutex
    // is already free, so that task can read it at once.
    run_.cancel();
}

std::optional<ServiceError> GatewayRunEnd::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Ingress is declared before egress, so the port is copied for the first door before it is moved
// into the second.
UserspaceGateway::UserspaceGateway(rt::mpsc::Sender<GatewayPacket> mdns_queries,
                                   std::shared_ptr<home_forwarder::HomeForwarderRegistry> forwarders,
                                   rt::CancellationToken token, std::shared_ptr<tcpip::stack::StackPort> port,
                                   std::optional<rt::mpsc::Receiver<GatewayPacket>> mdns_replies)
    : mdns_query_sender(std::move(mdns_queries)),
      home_forwarders(std::move(forwarders)),
      shutdown(std::move(token)),
      ingress{rt::Semaphore(1), port},
      egress{rt::Semaphore(1), std::move(port), std::move(mdns_replies)} {}

}  // namespace korvane::mesh_vpn::userspace_gateway
