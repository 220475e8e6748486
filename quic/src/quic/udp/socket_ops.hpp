// The system calls of the UDP socket layer, behind one narrow interface.
// The default implementation makes the real calls; a test derives from it to
// make the kernel refuse a send on demand (segmentation offload refused with
// EINVAL, a full send buffer, the fourth datagram of ten failing) while every
// other call still reaches the kernel.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace korvane::quic::udp {

template <class T>
using SysResult = std::expected<T, std::error_code>;

class SocketOps {
public:
    virtual ~SocketOps() = default;

    // sendmsg without waiting; the bytes the kernel took.
    virtual SysResult<std::size_t> send_message(int fd, const ::msghdr& message);
    // recvmmsg without waiting; the number of messages filled.
    virtual SysResult<std::size_t> receive_messages(int fd, std::span<::mmsghdr> messages);
    // setsockopt with an int value.
    virtual SysResult<void> set_option(int fd, int level, int name, int value);
    // getsockname.
    virtual SysResult<socklen_t> local_name(int fd, ::sockaddr_storage& address);
};

// The real system calls; shared by every socket that has no other.
std::shared_ptr<SocketOps> system_socket_ops();

// The error of the calling thread's errno.
std::error_code last_system_error();

}  // namespace korvane::quic::udp
