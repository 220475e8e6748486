#include "quic/udp/udp_socket_state.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/logging/logger.hpp"

namespace korvane::quic::udp {

namespace {

namespace logging = platform::logging;

// Room for every control message one send or one received message carries:
// a traffic class, a segment size or coalesced stride, and packet info of
// either family.
constexpr std::size_t kControlBytes = 128;

struct alignas(::cmsghdr) ControlBuffer {
    std::array<std::byte, kControlBytes> bytes{};
};

SysResult<void> fail(std::errc code) {
    return std::unexpected(std::make_error_code(code));
}

bool is_v4_form(const asio::ip::address& address) {
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

asio::ip::address_v4 as_v4(const asio::ip::address& address) {
    return address.is_v4() ? address.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
}

// The address in the form a socket of this family speaks: IPv4-mapped on an
// IPv6 socket, plain IPv4 on an IPv4 socket (none when it cannot be).
std::optional<asio::ip::address> socket_form(const asio::ip::address& address, bool ipv6_socket) {
    if (ipv6_socket) {
        if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
        return address;
    }
    if (is_v4_form(address)) return as_v4(address);
    return std::nullopt;
}

// Appends control messages to a send's header.
class ControlWriter {
public:
    ControlWriter(::msghdr& message, ControlBuffer& buffer) : message_(message) {
        message_.msg_control = buffer.bytes.data();
        message_.msg_controllen = buffer.bytes.size();
        next_ = CMSG_FIRSTHDR(&message_);
    }

    template <class T>
    void push(int level, int type, const T& value) {
        next_->cmsg_level = level;
        next_->cmsg_type = type;
        next_->cmsg_len = CMSG_LEN(sizeof(T));
        std::memcpy(CMSG_DATA(next_), &value, sizeof(T));
        used_ += CMSG_SPACE(sizeof(T));
        next_ = reinterpret_cast<::cmsghdr*>(reinterpret_cast<std::byte*>(next_) + CMSG_SPACE(sizeof(T)));
    }

    void finish() {
        message_.msg_controllen = used_;
        if (used_ == 0) message_.msg_control = nullptr;
    }

private:
    ::msghdr& message_;
    ::cmsghdr* next_;
    std::size_t used_ = 0;
};

template <class T>
T read_control(const ::cmsghdr* header) {
    T value{};
    std::memcpy(&value, CMSG_DATA(header), std::min(sizeof(T), header->cmsg_len - CMSG_LEN(0)));
    return value;
}

asio::ip::udp::endpoint endpoint_from(const ::sockaddr_storage& address) {
    asio::ip::udp::endpoint endpoint;
    const std::size_t length = address.ss_family == AF_INET6 ? sizeof(::sockaddr_in6) : sizeof(::sockaddr_in);
    std::memcpy(endpoint.data(), &address, length);
    return endpoint;
}

// One received message's description from its header and control data.
ReceiveMeta decode_message(const ::mmsghdr& header, std::size_t buffer_size, bool ipv6_socket) {
    ReceiveMeta meta;
    meta.len = std::min<std::size_t>(header.msg_len, buffer_size);
    meta.stride = meta.len;
    meta.source = endpoint_from(*static_cast<const ::sockaddr_storage*>(header.msg_hdr.msg_name));
    std::optional<asio::ip::address> destination;
    for (const ::cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(const_cast<::msghdr*>(&header.msg_hdr), const_cast<::cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            meta.ecn = ecn_from_tos(read_control<std::uint8_t>(c));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
            meta.ecn = ecn_from_tos(static_cast<std::uint8_t>(read_control<int>(c)));
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            const auto info = read_control<::in_pktinfo>(c);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
            destination = asio::ip::address_v4(bytes);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            const auto info = read_control<::in6_pktinfo>(c);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            destination = asio::ip::address_v6(bytes);
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            const int stride = read_control<int>(c);
            if (stride > 0) meta.stride = static_cast<std::size_t>(stride);
        }
    }
    if (destination) meta.dst_ip = socket_form(*destination, ipv6_socket);
    return meta;
}

std::string ecn_text(const std::optional<EcnCodepoint>& ecn) {
    if (!ecn) return "none";
    switch (*ecn) {
        case EcnCodepoint::Ect0: return "ect0";
        case EcnCodepoint::Ect1: return "ect1";
        case EcnCodepoint::Ce: return "ce";
    }
    return "none";
}

}  // namespace

bool refuses_segmentation(const std::error_code& error) {
    return error.category() == std::system_category() && (error.value() == EINVAL || error.value() == EIO);
}

SysResult<std::unique_ptr<UdpSocketState>> UdpSocketState::prepare(std::shared_ptr<SocketOps> ops, int fd) {
    ::sockaddr_storage local{};
    auto named = ops->local_name(fd, local);
    if (!named) return std::unexpected(named.error());
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    std::unique_ptr<UdpSocketState> state(new UdpSocketState(std::move(ops), fd, local.ss_family == AF_INET6));
    if (auto set = state->set_up_options(); !set) return std::unexpected(set.error());
    return state;
}

SysResult<void> UdpSocketState::set_up_options() {
    SocketOps& ops = *ops_;
    // What an IPv4 datagram needs: asked of an IPv4 socket, and of an IPv6
    // socket for the IPv4 datagrams it carries unless it is IPv6-only (it
    // then refuses them, which is fine).
    const auto v4_options = [&]() -> SysResult<void> {
        if (auto r = ops.set_option(fd_, IPPROTO_IP, IP_RECVTOS, 1); !r) return r;
        if (auto r = ops.set_option(fd_, IPPROTO_IP, IP_PKTINFO, 1); !r) return r;
        if (!ops.set_option(fd_, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)) may_fragment_ = true;
        return {};
    };
    if (ipv6_) {
        if (auto r = ops.set_option(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, 1); !r) return r;
        if (auto r = ops.set_option(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !r) return r;
        if (!ops.set_option(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) ||
            !ops.set_option(fd_, IPPROTO_IPV6, IPV6_DONTFRAG, 1))
            may_fragment_ = true;
        // An IPv6-only socket refuses the IPv4 options; it sends no IPv4.
        (void)v4_options();
    } else if (auto r = v4_options(); !r) {
        return r;
    }
    // Segment size 0 is the kernel's default (no segmentation): accepted
    // exactly when the kernel knows segmentation offload.
    if (ops.set_option(fd_, SOL_UDP, UDP_SEGMENT, 0)) max_gso_segments_.store(kMaxOffloadSegments);
    if (ops.set_option(fd_, SOL_UDP, UDP_GRO, 1)) gro_segments_ = kMaxCoalescedSegments;
    return {};
}

SysResult<void> UdpSocketState::send(const UdpTransmit& transmit) {
    const auto destination = socket_form(transmit.destination.address(), ipv6_);
    if (!destination) return fail(std::errc::address_family_not_supported);
    const asio::ip::udp::endpoint target(*destination, transmit.destination.port());
    ::sockaddr_storage name{};
    std::memcpy(&name, target.data(), target.size());
    if (ipv6_ && transmit.destination.address().is_v6()) {
        // Keep the flow label and scope of the given IPv6 endpoint.
        std::memcpy(&name, transmit.destination.data(), transmit.destination.size());
    }
    ::iovec part{const_cast<std::uint8_t*>(transmit.contents.data()), transmit.contents.size()};
    ::msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = static_cast<socklen_t>(target.size());
    message.msg_iov = &part;
    message.msg_iovlen = 1;

    ControlBuffer control;
    ControlWriter writer(message, control);
    const bool v4_path = is_v4_form(*destination);
    if (transmit.ecn) {
        const int tos = tos_from_ecn(*transmit.ecn);
        if (v4_path)
            writer.push(IPPROTO_IP, IP_TOS, tos);
        else
            writer.push(IPPROTO_IPV6, IPV6_TCLASS, tos);
    }
    const bool segmented = transmit.segmented();
    if (segmented) writer.push(SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(*transmit.segment_size));
    if (transmit.src_ip) {
        if (is_v4_form(*transmit.src_ip)) {
            ::in_pktinfo info{};
            const auto bytes = as_v4(*transmit.src_ip).to_bytes();
            std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
            writer.push(IPPROTO_IP, IP_PKTINFO, info);
        } else {
            ::in6_pktinfo info{};
            const auto bytes = transmit.src_ip->to_v6().to_bytes();
            std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
            writer.push(IPPROTO_IPV6, IPV6_PKTINFO, info);
        }
    }
    writer.finish();

    auto sent = ops_->send_message(fd_, message);
    if (!sent) {
        if (segmented && refuses_segmentation(sent.error())) switch_off_segmentation(sent.error());
        return std::unexpected(sent.error());
    }
    return {};
}

void UdpSocketState::switch_off_segmentation(const std::error_code& error) {
    if (max_gso_segments_.exchange(1) > 1) {
        KLOG_INFO(kUdpTarget, "UDP segmentation offload switched off", logging::field("error", error.message()));
    }
}

SysResult<std::size_t> UdpSocketState::receive(std::span<const std::span<std::uint8_t>> buffers,
                                               std::span<ReceiveMeta> meta) {
    const std::size_t count = std::min({buffers.size(), meta.size(), kReceiveBatchSize});
    std::array<::mmsghdr, kReceiveBatchSize> headers{};
    std::array<::sockaddr_storage, kReceiveBatchSize> names{};
    std::array<::iovec, kReceiveBatchSize> parts{};
    std::array<ControlBuffer, kReceiveBatchSize> controls;
    for (std::size_t i = 0; i < count; ++i) {
        parts[i] = ::iovec{buffers[i].data(), buffers[i].size()};
        ::msghdr& h = headers[i].msg_hdr;
        h.msg_name = &names[i];
        h.msg_namelen = sizeof names[i];
        h.msg_iov = &parts[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i].bytes.data();
        h.msg_controllen = controls[i].bytes.size();
    }
    auto received = ops_->receive_messages(fd_, std::span(headers.data(), count));
    if (!received) return std::unexpected(received.error());
    for (std::size_t i = 0; i < *received; ++i)
        meta[i] = decode_message(headers[i], buffers[i].size(), ipv6_);
    return *received;
}

SysResult<asio::ip::udp::endpoint> UdpSocketState::local_address() const {
    ::sockaddr_storage local{};
    auto named = ops_->local_name(fd_, local);
    if (!named) return std::unexpected(named.error());
    return endpoint_from(local);
}

void UdpSocketState::log_send_error(const std::error_code& error, const UdpTransmit& transmit) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = send_error_logged_at_.load(std::memory_order_relaxed);
    const std::int64_t interval = std::chrono::nanoseconds(kSendErrorLogInterval).count();
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < interval) return;
    if (!send_error_logged_at_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    KLOG_WARN(kUdpTarget, "UDP send failed", logging::field("error", error.message()),
              logging::field("destination", socket_address_text(transmit.destination)),
              logging::field("src_ip", transmit.src_ip ? transmit.src_ip->to_string() : std::string("none")),
              logging::field("ecn", ecn_text(transmit.ecn)), logging::field("bytes", transmit.contents.size()),
              logging::field("segment_size", transmit.segment_size.value_or(transmit.contents.size())));
}

}  // namespace korvane::quic::udp
