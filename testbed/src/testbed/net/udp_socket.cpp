/*
 * Opens a bound, non-blocking UDP socket and moves datagrams through it in batches. Receiving
 * fills buffers allocated once at construction and hands out views into them, so the next receive
 * overwrites what the last one returned. Sending tries a whole run as one segmented message and
 * falls back to one call per datagram, for good once the kernel has refused segmentation. Both
 * ways report through SendProgress, where a full buffer (`would_block`) is kept apart from other
 * errors so that the caller can retry the remainder.
 */
#include "testbed/net/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::testbed::net {

namespace {

// Socket buffers large enough that a burst at loopback speed is not lost in
// the kernel: the relay and the proxy must never be what limits a benchmark.
constexpr int kSocketBufferBytes = 8 << 20;

void grow_buffer(int fd, int forced, int plain) {
    int size = kSocketBufferBytes;
    // The forced option may go beyond the system's limit but needs CAP_NET_ADMIN. Without that the
    // plain option applies, and the kernel caps it at the limit.
    if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
}

}  // namespace

std::expected<UdpSocket, NetError> UdpSocket::bind(const SocketAddress& local, std::size_t batch) {
    const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(NetError{NetErrorKind::SocketOpen, errno, local.to_string()});
    }
    grow_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    grow_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    if (::bind(fd, local.data(), local.size()) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(NetError{NetErrorKind::SocketBind, error, local.to_string()});
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // With port 0 the kernel picks the port while binding; reading the address back lets
    // `local_address` give the real one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(NetError{NetErrorKind::SocketBind, error, local.to_string()});
    }
    return UdpSocket(fd, SocketAddress::from(reinterpret_cast<const sockaddr*>(&bound), size), batch == 0 ? 1 : batch);
}

// Slot i of the headers, vectors, sources and buffer serves one datagram. A batch of 64 takes 64 *
// 65,536 bytes, 4 MiB, of buffer.
UdpSocket::UdpSocket(int fd, SocketAddress local, std::size_t batch)
    : fd_(fd),
      local_(local),
      buffer_(batch * kMaxDatagramBytes),
      headers_(batch),
      vectors_(batch),
      sources_(batch),
      received_(batch) {}

// Moving the vectors hands over their storage, so views from an earlier `receive_batch` still
// point at the same bytes. The source keeps -1 and closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(other.local_),
      segmentation_(other.segmentation_),
      segmented_sends_(other.segmented_sends_),
      buffer_(std::move(other.buffer_)),
      headers_(std::move(other.headers_)),
      vectors_(std::move(other.vectors_)),
      sources_(std::move(other.sources_)),
      received_(std::move(other.received_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
        segmentation_ = other.segmentation_;
        segmented_sends_ = other.segmented_sends_;
        buffer_ = std::move(other.buffer_);
        headers_ = std::move(other.headers_);
        vectors_ = std::move(other.vectors_);
        sources_ = std::move(other.sources_);
        received_ = std::move(other.received_);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::span<const ReceivedDatagram> UdpSocket::receive_batch() {
    const std::size_t batch = headers_.size();
    for (std::size_t i = 0; i < batch; ++i) {
        vectors_[i] = iovec{buffer_.data() + i * kMaxDatagramBytes, kMaxDatagramBytes};
        // Rebuilt before every call, because the kernel writes the address length and the flags
        // back into the header.
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_name = &sources_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd_, headers_.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
        return {};
    }
    std::size_t kept = 0;
    for (int i = 0; i < n; ++i) {
        const auto& header = headers_[static_cast<std::size_t>(i)];
        if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            continue;
        }
        // `kept` runs apart from `i`: when the second of three datagrams is truncated,
        // `received_[1]` views buffer slot 2. No payload is moved.
        received_[kept].from = SocketAddress::from(
            reinterpret_cast<const sockaddr*>(&sources_[static_cast<std::size_t>(i)]), header.msg_hdr.msg_namelen);
        received_[kept].bytes = {buffer_.data() + static_cast<std::size_t>(i) * kMaxDatagramBytes, header.msg_len};
        ++kept;
    }
    return {received_.data(), kept};
}

// Keeping a run within `kMaxRunDatagrams` and `kMaxRunBytes` is up to the caller.
SendProgress UdpSocket::send_run(const SocketAddress& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
    if (bytes.empty()) {
        return {};
    }
    if (segment == 0 || segment > bytes.size()) {
        segment = bytes.size();
    }
    // Rounded up to count a short last datagram: 2500 bytes at 1200 give (2500 + 1199) / 1200 = 3.
    const std::size_t count = (bytes.size() + segment - 1) / segment;
    if (count == 1 || !segmentation_) {
        return send_one_by_one(to, bytes, segment);
    }
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // The control message tells the kernel where to cut this one send. The array is aligned
    // because it is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr header{};
    header.msg_name = const_cast<sockaddr*>(to.data());
    header.msg_namelen = to.size();
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&header);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    // The kernel takes a segmented message whole or not at all, so success counts the full run and
    // the failures below report 0 datagrams.
    if (sendmsg(fd_, &header, 0) >= 0) {
        ++segmented_sends_;
        return SendProgress{count, false, 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        return SendProgress{0, true, 0};
    }
    // These errors are taken as a refusal of segmentation itself. Nothing of the run has gone out
    // yet, so it can be sent again from its start.
    if (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP) {
        segmentation_ = false;
        return send_one_by_one(to, bytes, segment);
    }
    return SendProgress{0, false, errno};
}

SendProgress UdpSocket::send_one_by_one(const SocketAddress& to, std::span<const std::uint8_t> bytes,
                                        std::size_t segment) {
    SendProgress progress;
    // `segment` must not be 0 or the loop would not advance; `send_run` has replaced it by then.
    // 2500 bytes at 1200 go out as 1200, 1200 and 100.
    for (std::size_t at = 0; at < bytes.size(); at += segment) {
        const std::size_t length = std::min(segment, bytes.size() - at);
        if (sendto(fd_, bytes.data() + at, length, 0, to.data(), to.size()) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                progress.would_block = true;
            } else {
                progress.os_error = errno;
            }
            // `datagrams` counts those sent before the failure, which tells the caller where the
            // untaken part begins.
            return progress;
        }
        ++progress.datagrams;
    }
    return progress;
}

}  // namespace korvane::testbed::net
