/*
 * Opens, adopts and drains a sequenced-packet Unix socket and moves single records over it without
 * blocking a thread. Connecting runs straight through to adopt_helper_socket, which puts the
 * descriptor on the runtime's reactor. Sending and receiving then wait for readiness, try one
 * system call, and wait again when it gives nothing. Received descriptors get owners before the
 * record is judged, so the error returns that follow close them. Failed system calls become Io
 * errors built from errno, while broken record rules become State, Protocol or Security errors.
 */
#include "mesh_vpn/home_helper/records/helper_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_helper::records {

namespace {

using errors::ServiceError;
using platform::io::OwnedFd;

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(number)}});
}

std::unexpected<ServiceError> protocol_failure(std::string_view text) {
    return errors::protocol_error(std::string(text));
}

std::unexpected<ServiceError> state_failure(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::State{std::string(text)}});
}

// EINTR counts as would-block: the callers' loops then wait for readiness and call again, so an
// interrupted call is repeated instead of being reported as an Io error.
bool would_block(int number) {
    return number == EAGAIN || number == EWOULDBLOCK || number == EINTR;
}

std::expected<HelperSocket, ServiceError> connect_now(const HelperEndpoint& endpoint) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return io_failure(errno);

    auto address = unix_socket_address(endpoint.socket_path);
    if (!address) return io_failure(address.error());
    // A Unix socket connect has no in-progress phase: on a non-blocking socket a full backlog
    // gives EAGAIN at once. Any nonzero result is therefore final, and fd closes on return.
    if (::connect(fd.get(), address->get(), address->length) != 0) return io_failure(errno);

    // The credentials of the process that made the socket listen.
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) return io_failure(errno);
    // Compared before the socket is handed on, so no record reaches a listener of another user; on
    // a mismatch fd closes with nothing sent.
    if (peer.uid != endpoint.expected_owner) {
        return std::unexpected(
            ServiceError{ServiceError::Security{"The Korvane VPN service socket is not owned by the system service"}});
    }
    return adopt_helper_socket(std::move(fd));
}

// Control space aligned for a control-message header.
struct ControlBuffer {
    // On 64-bit Linux the header takes 16 of the 32 bytes, which leaves 16 for descriptors of 4
    // bytes each, so four fit.
    alignas(cmsghdr) std::array<unsigned char, kHelperControlBytes> bytes{};
};

// One sendmsg; nothing when it would block.
std::optional<std::expected<void, ServiceError>> send_once(int fd, std::span<const std::uint8_t> bytes,
                                                           std::optional<int> descriptor) {
    ControlBuffer control;
    // iovec only has a mutable pointer, shared with receiving; sendmsg reads through it and does
    // not write.
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (descriptor) {
        message.msg_control = control.bytes.data();
        // Must be set before CMSG_FIRSTHDR, which returns null when the length cannot hold a
        // header. On 64-bit Linux CMSG_SPACE(4) is 24 with padding, while the CMSG_LEN(4) stored
        // below is 20 without it.
        message.msg_controllen = CMSG_SPACE(sizeof(int));
        cmsghdr* header = message.msg_controllen <= control.bytes.size() ? CMSG_FIRSTHDR(&message) : nullptr;
        if (header == nullptr) return state_failure("cannot encode the Home tunnel transfer");
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &*descriptor, sizeof(int));
    }
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
        if (would_block(errno)) return std::nullopt;
        return io_failure(errno);
    }
    // The rest of a short send cannot be sent afterwards, since it would arrive as a second
    // record; the send fails instead.
    if (static_cast<std::size_t>(sent) != bytes.size())
        return state_failure("Korvane VPN service message was truncated");
    return std::expected<void, ServiceError>{};
}

// Every descriptor in the received control data, owned.
std::vector<OwnedFd> take_descriptors(msghdr& message) {
    std::vector<OwnedFd> arrived;
    if (message.msg_control == nullptr) return arrived;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: on 64-bit Linux a length of 20 gives (20 - 16) / 4 = 1
        // descriptor, and 32 gives 4.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            arrived.emplace_back(fd);
        }
    }
    return arrived;
}

// One recvmsg; nothing when it would block.
std::optional<std::expected<std::size_t, ServiceError>> receive_once(int fd, std::span<std::uint8_t> buffer,
                                                                     OwnedFd* slot) {
    ControlBuffer control;
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Without a slot the kernel has nowhere to put descriptors and sets MSG_CTRUNC, so a record
    // that brings some fails below with the size-limit text, not the unexpected-descriptors one.
    if (slot != nullptr) {
        message.msg_control = control.bytes.data();
        message.msg_controllen = control.bytes.size();
    }
    // MSG_CMSG_CLOEXEC marks descriptors as they are installed, leaving no moment in which a child
    // started by another thread could inherit them.
    const ssize_t received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) {
        if (would_block(errno)) return std::nullopt;
        return io_failure(errno);
    }
    // Whatever arrived is ours from here on and closes unless it ends in the slot.
    auto arrived = take_descriptors(message);
    // Tested only after take_descriptors: when five descriptors are sent, the kernel may still
    // install the ones that fit, and those must have owners to be closed here.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        return protocol_failure("Korvane VPN service message exceeds its size limit");
    }
    if (arrived.size() > 1) return protocol_failure(kUnexpectedDescriptorsText);
    // slot cannot be null here, because a descriptor only arrives when control space was offered,
    // which requires a slot.
    if (arrived.size() == 1) *slot = std::move(arrived.front());
    return static_cast<std::size_t>(received);
}

}  // namespace

std::expected<UnixSocketAddress, int> unix_socket_address(std::string_view path) {
    // The path byte for byte; it may fill the whole path field.
    UnixSocketAddress address;
    address.address.sun_family = AF_UNIX;
    // The comparison lets the path fill the field: with Linux's 108-byte sun_path, 108 bytes pass
    // and 109 fail. No terminator is needed because the length marks the end.
    if (path.size() > sizeof(address.address.sun_path)) return std::unexpected(ENAMETOOLONG);
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    std::memcpy(address.address.sun_path, path.data(), path.size());
    // For the 27-byte kHelperSocketPath on Linux this is 2 + 27 = 29.
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return address;
}

HelperEndpoint HelperEndpoint::system() {
    return HelperEndpoint{std::string(kHelperSocketPath), 0};
}

std::expected<HelperSocket, ServiceError> adopt_helper_socket(OwnedFd descriptor) {
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    // Keeps the other status flags and adds O_NONBLOCK, without which a sendmsg or recvmsg that
    // finds the socket not ready would hold up the runtime's thread.
    if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) != 0) return io_failure(errno);
    asio::posix::stream_descriptor stream(platform::runtime::Handle::current().executor());
    asio::error_code error;
    stream.assign(descriptor.get(), error);
    if (error) return io_failure(error.value());
    // Released only once the stream has taken the descriptor: earlier returns still close it
    // through its owner, and two owners would close it twice.
    descriptor.release();
    return HelperSocket(std::move(stream));
}

platform::runtime::Task<std::expected<HelperSocket, ServiceError>> connect_helper_socket(HelperEndpoint endpoint) {
    co_return connect_now(endpoint);
}

// bytes is a view that is read again on each attempt, so the caller must keep the data, and any
// descriptor, alive until the task ends.
platform::runtime::Task<std::expected<void, ServiceError>> send_helper_record(HelperSocket& socket,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              std::optional<int> descriptor) {
    for (;;) {
        co_await socket.descriptor_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
        if (auto outcome = send_once(socket.descriptor_.native_handle(), bytes, descriptor))
            co_return std::move(*outcome);
    }
}

platform::runtime::Task<std::expected<std::size_t, ServiceError>> receive_helper_record(HelperSocket& socket,
                                                                                        std::span<std::uint8_t> buffer,
                                                                                        OwnedFd* slot) {
    for (;;) {
        co_await socket.descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        if (auto outcome = receive_once(socket.descriptor_.native_handle(), buffer, slot))
            co_return std::move(*outcome);
    }
}

void discard_unread_records(HelperSocket& socket) {
    const int fd = socket.descriptor_.native_handle();
    // Shutting the read side first stops new records from joining the queue, so the loop below
    // comes to an end.
    if (::shutdown(fd, SHUT_RD) != 0) return;
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        ControlBuffer control;
        iovec vector{sink.data(), sink.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes.data();
        message.msg_controllen = control.bytes.size();
        // A record longer than the sink is dropped whole (MSG_TRUNC).
        const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return;  // the queue is empty once reading is shut
        // The returned vector is a temporary, so the descriptors of this record close at the end
        // of the statement.
        static_cast<void>(take_descriptors(message));
    }
}

}  // namespace korvane::mesh_vpn::home_helper::records
