// The route change socket of the native Home network on Linux: a
// NETLINK_ROUTE socket that joins the link, address, route and rule groups of
// both IP families and serves only as a signal that the machine's networks
// changed; the messages are never interpreted. The native Home session keeps
// one for its lifetime and its watch waits on it; the privileged service
// opens its own.
#pragma once

#include <asio/generic/datagram_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV4_ROUTE, RTMGRP_IPV4_RULE,
// RTMGRP_IPV6_IFADDR, RTMGRP_IPV6_ROUTE and group 19 (RTNLGRP_IPV6_RULE).
inline constexpr std::uint32_t kRouteChangeGroups = 0x405d1;
// Notifications are received into a buffer of this size.
inline constexpr std::size_t kRouteChangeBufferBytes = 65536;

// A bound route change socket registered with the runtime's reactor, with
// its receive buffer. Owns its descriptor; one task waits on it at a time.
class RouteChangeSocket {
public:
    RouteChangeSocket(RouteChangeSocket&&) = default;
    RouteChangeSocket& operator=(RouteChangeSocket&&) = default;

    int native_handle() { return socket_.native_handle(); }

private:
    friend std::expected<RouteChangeSocket, errors::ServiceError> open_route_change_socket();
    friend platform::runtime::Task<std::expected<void, errors::ServiceError>> wait_for_route_change(
        RouteChangeSocket& socket);
    explicit RouteChangeSocket(asio::generic::datagram_protocol::socket socket)
        : socket_(std::move(socket)), buffer_(kRouteChangeBufferBytes) {}

    asio::generic::datagram_protocol::socket socket_;
    std::vector<std::uint8_t> buffer_;
};

// Opens the socket in the calling thread's network namespace (close-on-exec,
// non-blocking, port id chosen by the kernel, kRouteChangeGroups) and
// registers it with the calling runtime. Any failure closes it and is Io.
std::expected<RouteChangeSocket, errors::ServiceError> open_route_change_socket();

// Completes once at least one notification has arrived and every pending one
// has been read. A receive error is Io; an overrun of the socket's queue
// (ENOBUFS: notifications were lost) counts as a change.
platform::runtime::Task<std::expected<void, errors::ServiceError>> wait_for_route_change(RouteChangeSocket& socket);

}  // namespace korvane::mesh_vpn::native_home::linux
