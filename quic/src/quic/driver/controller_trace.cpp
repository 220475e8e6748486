/*
 * Ties a connection's stable id to the controller instance and remote address it currently uses,
 * with one debug event per change. The mode moves one way: creation yields NotStarted or leaves
 * Disabled, starting turns NotStarted into Started, and refreshing emits in Started alone. A
 * refresh before the start is therefore silent.
 */
#include "quic/driver/controller_trace.hpp"

#include <netinet/in.h>

#include <cstring>

#include "platform/logging/logger.hpp"
#include "quic/congestion/debug_events.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/udp/datagrams.hpp"

namespace korvane::quic::driver {

namespace logging = platform::logging;

namespace {

const logging::TargetInterest kModelInterest{congestion::kBbr3ModelTarget};

}  // namespace

ControllerTrace new_controller_trace(const QuicConnection& connection) {
    ControllerTrace trace;
    // The decision is made once. A trace created while debug is off stays Disabled, because
    // starting accepts NotStarted alone.
    if (kModelInterest.enabled(logging::Level::debug) && connection.path().controller->pacing_rate())
        trace.mode = ControllerTrace::Mode::NotStarted;
    return trace;
}

void start_controller_trace(ControllerTrace& trace, std::uint64_t stable_connection_id) {
    if (trace.mode != ControllerTrace::Mode::NotStarted) return;
    trace.mode = ControllerTrace::Mode::Started;
    trace.stable_connection_id = stable_connection_id;
}

void refresh_controller_trace(ControllerTrace& trace, const QuicConnection& connection) {
    if (trace.mode != ControllerTrace::Mode::Started) return;
    const std::uint64_t id = connection.path().controller->instance_id();
    const asio::ip::udp::endpoint& remote = connection.path().remote;
    // An empty `last_remote` marks that nothing was logged yet, so the first event goes out even
    // if the instance id equals the initial 0.
    if (trace.last_remote && id == trace.last_controller_instance_id && same_socket_address(remote, *trace.last_remote))
        return;
    trace.last_controller_instance_id = id;
    trace.last_remote = remote;
    KLOG_DEBUG(congestion::kBbr3ModelTarget, "BBRv3 controller connection",
               logging::field("stable_connection_id", trace.stable_connection_id),
               logging::field("controller_instance_id", id),
               logging::field("remote", udp::socket_address_text(remote)));
}

bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    if (a.protocol() != b.protocol()) return false;
    if (a.address().is_v4()) return a.address() == b.address() && a.port() == b.port();
    // Asio's endpoint equality leaves out the flow information, so IPv6 compares the native
    // structures. The protocol check above guarantees that both sides hold a sockaddr_in6.
    const auto* x = reinterpret_cast<const ::sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const ::sockaddr_in6*>(b.data());
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_port == y->sin6_port &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

}  // namespace korvane::quic::driver
