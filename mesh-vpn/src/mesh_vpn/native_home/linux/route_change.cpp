/*
 * Subscribes a netlink socket to network changes, hands it to the asio reactor and turns a burst
 * of notifications into one completed wait. The waiting coroutine suspends in its first receive,
 * then empties the queue with non-blocking reads. Both steps write into the socket's one buffer
 * and never look at the contents, so two waits on the same socket must not overlap.
 */
#include "mesh_vpn/native_home/linux/route_change.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

#include "platform/runtime/runtime.hpp"

#include "mesh_vpn/home_setup/change_socket.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"

namespace korvane::mesh_vpn::native_home::linux {

namespace {

using errors::ServiceError;

// Reads what is queued without waiting. True when the queue is now empty.
std::expected<bool, ServiceError> drain_once(int fd, std::vector<std::uint8_t>& buffer) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A message longer than the buffer arrives cut, which does not matter because only its arrival
    // counts.
    if (got >= 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // Neither error means the queue is empty, so the caller reads again.
    if (errno == EINTR || errno == ENOBUFS) return false;
    return io_failure(errno);
}

}  // namespace

std::expected<RouteChangeSocket, ServiceError> open_route_change_socket() {
    auto fd = home_setup::open_netlink_notifications(kRouteChangeGroups);
    if (!fd) return io_failure(fd.error());
    const asio::generic::datagram_protocol protocol(AF_NETLINK, NETLINK_ROUTE);
    asio::generic::datagram_protocol::socket socket(platform::runtime::Handle::current().executor());
    asio::error_code error;
    socket.assign(protocol, fd->get(), error);
    if (error) return io_failure(error.value());
    // Ownership moves only after assign succeeded, so the descriptor is closed once on either
    // path.
    fd->release();
    return RouteChangeSocket(std::move(socket));
}

platform::runtime::Task<std::expected<void, ServiceError>> wait_for_route_change(RouteChangeSocket& socket) {
    // The first receive waits; the reactor tries it at once, so a
    // notification queued before the wait is not missed.
    for (;;) {
        asio::error_code error;
        co_await socket.socket_.async_receive(asio::buffer(socket.buffer_),
                                              asio::redirect_error(asio::use_awaitable, error));
        if (!error || error.value() == ENOBUFS) break;
        if (error.value() == EINTR) continue;
        // Cancellation leaves as an exception, so callers do not mistake it for a socket failure.
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        co_return io_failure(error.value());
    }
    for (;;) {
        auto empty = drain_once(socket.native_handle(), socket.buffer_);
        if (!empty) co_return std::unexpected(std::move(empty.error()));
        if (*empty) co_return std::expected<void, ServiceError>{};
    }
}

}  // namespace korvane::mesh_vpn::native_home::linux
