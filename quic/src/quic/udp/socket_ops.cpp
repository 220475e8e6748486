#include "quic/udp/socket_ops.hpp"

#include <cerrno>

namespace korvane::quic::udp {

std::error_code last_system_error() {
    return {errno, std::system_category()};
}

SysResult<std::size_t> SocketOps::send_message(int fd, const ::msghdr& message) {
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(last_system_error());
    }
}

SysResult<std::size_t> SocketOps::receive_messages(int fd, std::span<::mmsghdr> messages) {
    for (;;) {
        const int received =
            ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT, nullptr);
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno != EINTR) return std::unexpected(last_system_error());
    }
}

SysResult<void> SocketOps::set_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(last_system_error());
    return {};
}

SysResult<socklen_t> SocketOps::local_name(int fd, ::sockaddr_storage& address) {
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0)
        return std::unexpected(last_system_error());
    return length;
}

std::shared_ptr<SocketOps> system_socket_ops() {
    static const std::shared_ptr<SocketOps> ops = std::make_shared<SocketOps>();
    return ops;
}

}  // namespace korvane::quic::udp
