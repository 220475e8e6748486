// The network change socket of Home setup: a NETLINK_ROUTE socket that joins
// the link and address groups of both IP families (RTMGRP_LINK,
// RTMGRP_IPV4_IFADDR, RTMGRP_IPV6_IFADDR) and only signals that the Home
// inventory may have changed; the messages are never interpreted. One lives
// in the Home setup state (polled without waiting under the inventory
// lock); the network preflight opens its own registered with the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <asio/generic/datagram_protocol.hpp>

#include "platform/io/owned_fd.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_setup {

inline constexpr std::uint32_t kHomeChangeGroups = 0x111;
inline constexpr std::size_t kChangeReceiveBytes = 4096;
// Receives per poll: the first and up to this many more to drain.
inline constexpr int kChangeDrainReceives = 255;

// A NETLINK_ROUTE datagram socket of the calling thread's network namespace,
// close-on-exec, bound to `groups` with a port id the kernel picks, then
// non-blocking. Any failure closes it and gives the error number. The
// native Home session's route change socket is opened the same way.
std::expected<platform::io::OwnedFd, int> open_netlink_notifications(std::uint32_t groups);

// The same for kHomeChangeGroups.
std::expected<platform::io::OwnedFd, int> open_change_socket();

// The change socket that the inventory state holds: open or not.
struct NetworkChangeState {
    platform::io::OwnedFd socket;
};

// Whether the network may have changed since the last poll. Without an open
// socket: tries to open one (kept when that works) and answers true. With
// one: a first receive that would block answers false; a message or an
// overrun (ENOBUFS) is a change, after which up to 255 more receives drain
// the queue (stopping when it would block); any other receive error closes
// and forgets the socket and answers true.
bool poll_network_change(NetworkChangeState& state);

// A change socket registered with the runtime's reactor, for a task that
// waits for the next change.
class AsyncChangeSocket {
public:
    AsyncChangeSocket(AsyncChangeSocket&&) = default;
    AsyncChangeSocket& operator=(AsyncChangeSocket&&) = default;

    // Completes when a notification (or an error) is queued.
    platform::runtime::Task<void> readable();
    // Receives what is queued without waiting, until it would block or 256
    // receives were made; an overrun counts as received. Another receive error is its number.
    std::expected<void, int> receive_pending();

private:
    friend std::expected<AsyncChangeSocket, std::string> open_async_change_socket();
    explicit AsyncChangeSocket(asio::generic::datagram_protocol::socket socket) : socket_(std::move(socket)) {}

    asio::generic::datagram_protocol::socket socket_;
};

// `open_change_socket` registered with the calling runtime; either failure
// closes the descriptor and gives the error's text.
std::expected<AsyncChangeSocket, std::string> open_async_change_socket();

}  // namespace korvane::mesh_vpn::home_setup
