#include "tcpip/udp/stack_udp_socket.hpp"

#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/raw_packet.hpp"
#include "tcpip/ip_wire/udp.hpp"
#include "tcpip/protocol/constants.hpp"

#include "platform/logging/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace korvane::tcpip::udp {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using namespace ip_wire;

namespace {

// The hop limit of every packet the UDP side sends.
constexpr std::uint8_t kUdpHopLimit = 255;

}  // namespace

std::optional<UdpDatagram> decode_stack_datagram(std::span<const std::uint8_t> packet) {
    const auto ip = check_raw_ip_packet(packet);
    if (!ip) {
        if (logging::enabled(kUdpTarget, logging::Level::error)) {
            const std::string text = fmt::format("invalid IP packet: {}", ip.error());
            logging::dispatch(logging::Event{kUdpTarget, logging::Level::error, text, {}});
        }
        return std::nullopt;
    }
    // A fragment's payload is not a UDP header (or not all of one).
    if (ip->fragment) {
        KLOG_DEBUG(kUdpTarget, "IPv4 fragment dropped", logging::field("src_ip", ip->src_addr),
                   logging::field("dst_ip", ip->dst_addr));
        return std::nullopt;
    }
    const auto udp = UdpPacket::new_checked(ip->payload);
    if (!udp) {
        // The client's bytes stay out of the log; their count is enough.
        if (logging::enabled(kUdpTarget, logging::Level::error)) {
            const std::string text = fmt::format("invalid err: {}, src_ip: {}, dst_ip: {}, payload: <{} bytes>",
                                                 udp.error(), ip->src_addr, ip->dst_addr, ip->payload.size());
            logging::dispatch(logging::Event{kUdpTarget, logging::Level::error, text, {}});
        }
        return std::nullopt;
    }
    UdpDatagram datagram{{}, IpEndpoint{ip->src_addr, udp->src_port()}, IpEndpoint{ip->dst_addr, udp->dst_port()}};
    if (logging::enabled(kUdpTarget, logging::Level::trace)) {
        const std::string text = fmt::format("created UDP socket for {} <-> {}", datagram.source, datagram.destination);
        logging::dispatch(logging::Event{kUdpTarget, logging::Level::trace, text, {}});
    }
    const auto payload = udp->payload();
    datagram.payload.assign(payload.begin(), payload.end());
    return datagram;
}

runtime::Task<std::optional<UdpDatagram>> StackUdpReceiver::receive_stack_datagram() {
    for (;;) {
        auto packet = co_await inbound_.receive();
        if (!packet) {
            co_return std::nullopt;
        }
        if (auto datagram = decode_stack_datagram(*packet)) {
            co_return datagram;
        }
    }
}

std::expected<UdpDatagram, runtime::TryRecvError> StackUdpReceiver::try_receive_stack_datagram() {
    for (;;) {
        auto packet = inbound_.try_receive();
        if (!packet) {
            return std::unexpected(packet.error());
        }
        if (auto datagram = decode_stack_datagram(*packet)) {
            return std::move(*datagram);
        }
    }
}

runtime::Task<std::expected<void, StackIoError>> StackUdpSender::ready() {
    if (!place_) {
        auto reserved = co_await outbound_.reserve();
        if (!reserved) {
            co_return std::unexpected(StackIoError::other(std::string(kSendClosed)));
        }
        place_.emplace(std::move(*reserved));
    }
    co_return std::expected<void, StackIoError>{};
}

std::expected<bool, StackIoError> StackUdpSender::try_ready() {
    if (place_) {
        return true;
    }
    auto reserved = outbound_.try_reserve();
    if (!reserved) {
        if (reserved.error().kind == runtime::TrySendKind::closed) {
            return std::unexpected(StackIoError::other(std::string(kSendClosed)));
        }
        return false;
    }
    place_.emplace(std::move(*reserved));
    return true;
}

std::expected<void, StackIoError> StackUdpSender::send_udp_datagram_to_stack(std::span<const std::uint8_t> payload,
                                                                             const IpEndpoint& source,
                                                                             const IpEndpoint& destination) {
    if (payload.empty()) {
        return {};
    }
    if (source.address.version() != destination.address.version()) {
        return std::unexpected(StackIoError::invalid_data(std::string(kFamilyMismatch)));
    }
    const std::size_t header = source.address.is_ipv4() ? protocol::kIpv4HeaderLen : protocol::kIpv6HeaderLen;
    const std::size_t datagram_len = UdpRepr::header_len() + payload.size();
    const std::size_t total = header + datagram_len;
    if (total > mtu_) {
        KLOG_DEBUG(kUdpTarget, "UDP datagram exceeds the MTU; not sent", logging::field("packet_len", total),
                   logging::field("mtu", mtu_));
        return {};
    }
    // IPv4 counts the header in its 16-bit total length, IPv6 only the
    // payload.
    const std::size_t counted = source.address.is_ipv4() ? total : datagram_len;
    if (counted > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(StackIoError::other(std::string(kPacketTooLong)));
    }
    if (!place_) {
        auto held = try_ready();
        if (!held) {
            return std::unexpected(held.error());
        }
        if (!*held) {
            return std::unexpected(StackIoError::would_block(std::string(kNoPlaceReserved)));
        }
    }
    Packet packet(total);
    const IpRepr ip(source.address, destination.address, IpProtocol::Udp, datagram_len, kUdpHopLimit);
    const ChecksumCaps caps{};
    ip.emit(packet, caps);
    const auto datagram = std::span(packet).subspan(header);
    std::copy(payload.begin(), payload.end(), datagram.begin() + UdpRepr::header_len());
    UdpRepr{source.port, destination.port}.emit(datagram, source.address, destination.address, caps);
    auto place = std::move(*place_);
    place_.reset();
    if (!std::move(place).send(std::move(packet))) {
        return std::unexpected(StackIoError::other(std::string(kSendClosed)));
    }
    return {};
}

}  // namespace korvane::tcpip::udp
