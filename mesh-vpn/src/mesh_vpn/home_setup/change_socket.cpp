#include "mesh_vpn/home_setup/change_socket.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_setup {

namespace {

enum class Receive { Message, Empty, Failed };

Receive receive_once(int fd, int& error) {
    std::array<std::uint8_t, kChangeReceiveBytes> buffer;
    for (;;) {
        if (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) return Receive::Message;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Receive::Empty;
        if (errno == ENOBUFS) return Receive::Message;
        error = errno;
        return Receive::Failed;
    }
}

}  // namespace

std::expected<platform::io::OwnedFd, int> open_netlink_notifications(std::uint32_t groups) {
    platform::io::OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return std::unexpected(errno);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(errno);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
    return fd;
}

std::expected<platform::io::OwnedFd, int> open_change_socket() {
    return open_netlink_notifications(kHomeChangeGroups);
}

bool poll_network_change(NetworkChangeState& state) {
    if (!state.socket) {
        if (auto opened = open_change_socket()) state.socket = std::move(*opened);
        return true;
    }
    int error = 0;
    switch (receive_once(state.socket.get(), error)) {
        case Receive::Empty: return false;
        case Receive::Failed: state.socket.reset(); return true;
        case Receive::Message: break;
    }
    for (int drained = 0; drained < kChangeDrainReceives; ++drained) {
        const auto got = receive_once(state.socket.get(), error);
        if (got == Receive::Empty) break;
        if (got == Receive::Failed) {
            state.socket.reset();
            break;
        }
    }
    return true;
}

platform::runtime::Task<void> AsyncChangeSocket::readable() {
    asio::error_code error;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
}

std::expected<void, int> AsyncChangeSocket::receive_pending() {
    for (int receives = 0; receives <= kChangeDrainReceives; ++receives) {
        int error = 0;
        const auto got = receive_once(socket_.native_handle(), error);
        if (got == Receive::Empty) return {};
        if (got == Receive::Failed) return std::unexpected(error);
    }
    return {};
}

std::expected<AsyncChangeSocket, std::string> open_async_change_socket() {
    auto fd = open_change_socket();
    if (!fd) return std::unexpected(std::error_code(fd.error(), std::system_category()).message());
    const asio::generic::datagram_protocol protocol(AF_NETLINK, NETLINK_ROUTE);
    asio::generic::datagram_protocol::socket socket(platform::runtime::Handle::current().executor());
    asio::error_code error;
    socket.assign(protocol, fd->get(), error);
    if (error) return std::unexpected(error.message());
    fd->release();
    return AsyncChangeSocket(std::move(socket));
}

}  // namespace korvane::mesh_vpn::home_setup
