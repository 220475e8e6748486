#include "tcpip/iface/interface.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"
#include "tcpip/protocol/constants.hpp"

#include "platform/logging/logger.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace korvane::tcpip::iface {

namespace logging = platform::logging;
namespace p = protocol;
using namespace ip_wire;
using socket::tcp::DeviceExhausted;
using socket::tcp::EmitSegment;
using socket::tcp::TcpSocket;
using stack_time::StackDuration;
using stack_time::StackInstant;

namespace {

constexpr std::string_view kTarget = "tarnip::iface::interface";
constexpr std::string_view kIpv4Target = "tarnip::iface::interface::ipv4";
constexpr std::string_view kIpv6Target = "tarnip::iface::interface::ipv6";
constexpr std::string_view kTcpTarget = "tarnip::iface::interface::tcp";
// Payloads shorter than this are checked and then copied, as before: one of
// a small MTU's size is still in the cache when the copy follows the check,
// so staging it saves no memory traffic and costs its extra header sum.
constexpr std::size_t kStagedPayloadMin = 2048;

// 224.0.0.1 and ff02::1: every host on the link.
constexpr Ipv4Address kIpv4AllHosts{224, 0, 0, 1};
constexpr Ipv6Address kIpv6AllNodes{0xff02, 0, 0, 0, 0, 0, 0, 1};

std::span<const std::uint8_t> quoted(std::span<const std::uint8_t> payload, std::size_t limit) {
    return payload.first(std::min(payload.size(), limit));
}

// Leading bits `a` and `b` share.
std::size_t common_prefix_bits(const Ipv6Address& a, const Ipv6Address& b) {
    std::size_t bits = 0;
    for (std::size_t i = 0; i < Ipv6Address::kSize; ++i) {
        const auto differ = static_cast<std::uint8_t>(a.bytes()[i] ^ b.bytes()[i]);
        if (differ != 0) {
            return bits + static_cast<std::size_t>(std::countl_zero(differ));
        }
        bits += 8;
    }
    return bits;
}

}  // namespace

std::uint64_t secure_seed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            invariant_failed("the system's random generator failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return seed;
}

Ipv6Address select_ipv6_source(std::span<const IpCidr> addresses, const Ipv6Address& dst) {
    if (dst.is_unspecified()) {
        invariant_failed("assertion failed: !dst_addr.is_unspecified()");
    }
    const auto first =
        std::find_if(addresses.begin(), addresses.end(), [](const IpCidr& c) { return c.address().is_ipv6(); });
    if (dst.is_loopback() || first == addresses.end()) {
        return Ipv6Address::loopback();
    }
    const auto scope = [](const Ipv6Address& a) { return static_cast<std::uint8_t>(a.scope()); };
    const auto prefix_shared = [&dst](const IpCidr& c) {
        return std::min<std::size_t>(common_prefix_bits(*c.address().ipv6(), dst), c.prefix_len());
    };
    const IpCidr* choice = &*first;
    for (const IpCidr& cidr : addresses) {
        const Ipv6Address* address = cidr.address().ipv6();
        if (address == nullptr || address->is_multicast() || address->is_unspecified() ||
            (dst.is_link_local() && !address->is_link_local())) {
            continue;
        }
        const Ipv6Address current = *choice->address().ipv6();
        // Rule 1: the destination itself.
        if (current != dst && *address == dst) {
            choice = &cidr;
        }
        // Rule 2: an appropriate scope.
        const std::uint8_t current_scope = scope(*choice->address().ipv6());
        if (current_scope < scope(*address)) {
            if (current_scope < scope(dst)) {
                choice = &cidr;
            }
        } else if (scope(*address) > scope(dst)) {
            choice = &cidr;
        }
        // Rule 8: the longest shared prefix.
        if (prefix_shared(*choice) < prefix_shared(cidr)) {
            choice = &cidr;
        }
    }
    return *choice->address().ipv6();
}

Interface::Interface(std::size_t mtu) : Interface(mtu, secure_seed()) {}

Interface::Interface(std::size_t mtu, std::uint64_t seed)
    : cx_{stack_time::instant_at(0), mtu, socket::tcp::StackRandom(seed), {}} {}

void Interface::set_addresses(std::span<const IpCidr> addresses) {
    if (addresses.size() > kMaxInterfaceAddresses) {
        invariant_failed("an interface holds at most two addresses");
    }
    for (const IpCidr& cidr : addresses) {
        if (!cidr.address().is_unicast() && !cidr.address().is_unspecified()) {
            invariant_failed(fmt::format("IP address {} is not unicast", cidr.address()));
        }
    }
    addresses_.assign(addresses.begin(), addresses.end());
}

std::expected<std::optional<Route>, RouteTableFull> Interface::add_default_route(const IpAddress& gateway) {
    return routes_.add_default_route(gateway);
}

bool Interface::has_address(const IpAddress& address) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [&address](const IpCidr& cidr) { return cidr.address() == address; });
}

bool Interface::is_subnet_broadcast(const Ipv4Address& address) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [&address](const IpCidr& cidr) { return cidr.broadcast() == address; });
}

std::optional<Ipv4Address> Interface::first_ipv4_address() const {
    for (const IpCidr& cidr : addresses_) {
        if (const Ipv4Address* address = cidr.address().ipv4()) {
            return *address;
        }
    }
    return std::nullopt;
}

bool Interface::routed_to_self(const IpAddress& address) const {
    const auto hop = routes_.next_hop(address, cx_.now);
    return hop && has_address(*hop);
}

bool Interface::poll(StackInstant now, Device& device, SocketSet& sockets) {
    const bool processed = ingress(now, device, sockets);
    const bool emitted = egress(device, sockets);
    return processed || emitted;
}

bool Interface::ingress(StackInstant now, Device& device, SocketSet& sockets) {
    cx_.now = now;
    bool processed = false;
    while (auto received = device.receive()) {
        if (received->packet.empty()) {
            continue;
        }
        processed = true;
        if (auto reply = process(received->packet, sockets)) {
            emit(*reply, std::move(received->reply));
        }
        device.recycle(std::move(received->packet));
    }
    return processed;
}

std::optional<IpPacket> Interface::process(std::span<const std::uint8_t> packet, SocketSet& sockets) {
    switch (packet[0] >> 4) {
        case p::kIpv4Version: return process_ipv4(packet, sockets);
        case p::kIpv6Version: return process_ipv6(packet, sockets);
        default: return std::nullopt;
    }
}

std::optional<IpPacket> Interface::process_ipv4(std::span<const std::uint8_t> bytes, SocketSet& sockets) {
    const auto packet = Ipv4Packet::new_checked(bytes);
    if (!packet) {
        KLOG_TRACE(kTarget, "iface: malformed Ipv4Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    const auto ip = Ipv4Repr::parse(*packet, caps_);
    if (!ip) {
        KLOG_TRACE(kIpv4Target, "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
        return std::nullopt;
    }
    if (ip->src_addr.is_broadcast() || ip->src_addr.is_multicast() || is_subnet_broadcast(ip->src_addr)) {
        KLOG_DEBUG(kTarget, "non-unicast or unspecified source address", logging::field("src", ip->src_addr));
        return std::nullopt;
    }
    const Ipv4Address dst = ip->dst_addr;
    const bool accepted = has_address(dst) || dst.is_broadcast() || dst == kIpv4AllHosts || is_subnet_broadcast(dst);
    if (!accepted) {
        if (!any_ip_) {
            KLOG_TRACE(kIpv4Target, "Rejecting IPv4 packet; any_ip=false");
            return std::nullopt;
        }
        if (dst.is_multicast() || dst.is_unspecified()) {
            KLOG_TRACE(kIpv4Target, "Rejecting IPv4 packet; destination is not a unicast address",
                       logging::field("dst", dst));
            return std::nullopt;
        }
        if (!routed_to_self(dst)) {
            KLOG_TRACE(kIpv4Target, "Rejecting IPv4 packet; no matching routes");
            return std::nullopt;
        }
    }
    const auto payload = packet->payload();
    switch (ip->next_header) {
        case IpProtocol::Icmp: return process_icmpv4(*ip, payload);
        case IpProtocol::Tcp: return process_tcp(IpRepr(*ip), payload, sockets);
        default: {
            const Icmpv4Repr icmp{Icmpv4Repr::DstUnreachable{Icmpv4DstUnreachable::ProtoUnreachable, *ip,
                                                             quoted(payload, p::kIcmpv4ErrorMaxQuote)}};
            return ipv4_reply(*ip, icmp);
        }
    }
}

std::optional<IpPacket> Interface::process_ipv6(std::span<const std::uint8_t> bytes, SocketSet& sockets) {
    const auto packet = Ipv6Packet::new_checked(bytes);
    if (!packet) {
        KLOG_TRACE(kIpv6Target, "iface: malformed Ipv6Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    const auto ip = Ipv6Repr::parse(*packet);
    if (!ip) {
        KLOG_TRACE(kIpv6Target, "iface: malformed Ipv6Repr::parse(ipv6_packet)");
        return std::nullopt;
    }
    if (ip->src_addr.is_multicast() || ip->src_addr.is_unspecified()) {
        KLOG_DEBUG(kTarget, "non-unicast source address", logging::field("src", ip->src_addr));
        return std::nullopt;
    }
    const Ipv6Address dst = ip->dst_addr;
    const bool accepted = has_address(dst) || dst == kIpv6AllNodes || dst.is_loopback();
    if (!accepted) {
        if (!any_ip_) {
            KLOG_TRACE(kIpv6Target, "Rejecting IPv6 packet; any_ip=false");
            return std::nullopt;
        }
        if (dst.is_multicast() || dst.is_unspecified()) {
            KLOG_TRACE(kIpv6Target, "Rejecting IPv6 packet; destination is not a unicast address",
                       logging::field("dst", dst));
            return std::nullopt;
        }
        if (!routed_to_self(dst)) {
            KLOG_TRACE(kIpv6Target, "Rejecting IPv6 packet; no matching routes");
            return std::nullopt;
        }
    }
    const auto payload = packet->payload();
    switch (ip->next_header) {
        case IpProtocol::Icmpv6: return process_icmpv6(*ip, payload);
        case IpProtocol::Tcp: return process_tcp(IpRepr(*ip), payload, sockets);
        default: {
            const Icmpv6Repr icmp{Icmpv6Repr::ParamProblem{Icmpv6ParamProblem::UnrecognizedNxtHdr,
                                                           static_cast<std::uint32_t>(p::kIpv6HeaderLen), *ip,
                                                           quoted(payload, p::kIcmpv6ErrorMaxQuote)}};
            return ipv6_reply(*ip, icmp);
        }
    }
}

std::optional<IpPacket> Interface::process_icmpv4(const Ipv4Repr& ip, std::span<const std::uint8_t> payload) {
    const auto packet = Icmpv4Packet::new_checked(payload);
    if (!packet) {
        KLOG_TRACE(kIpv4Target, "iface: malformed Icmpv4Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    const auto icmp = Icmpv4Repr::parse(*packet, caps_);
    if (!icmp) {
        KLOG_TRACE(kIpv4Target, "iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
        return std::nullopt;
    }
    if (const auto* request = std::get_if<Icmpv4Repr::EchoRequest>(&icmp->message)) {
        return ipv4_reply(ip, Icmpv4Repr{Icmpv4Repr::EchoReply{request->ident, request->seq_no, request->data}});
    }
    return std::nullopt;
}

std::optional<IpPacket> Interface::process_icmpv6(const Ipv6Repr& ip, std::span<const std::uint8_t> payload) {
    const auto packet = Icmpv6Packet::new_checked(payload);
    if (!packet) {
        KLOG_TRACE(kIpv6Target, "iface: malformed Icmpv6Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    const auto icmp = Icmpv6Repr::parse(ip.src_addr, ip.dst_addr, *packet, caps_);
    if (!icmp) {
        KLOG_TRACE(kIpv6Target,
                   "iface: malformed Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
                   "&self.caps.checksum,)");
        return std::nullopt;
    }
    if (const auto* request = std::get_if<Icmpv6Repr::EchoRequest>(&icmp->message)) {
        return ipv6_reply(ip, Icmpv6Repr{Icmpv6Repr::EchoReply{request->ident, request->seq_no, request->data}});
    }
    return std::nullopt;
}

std::optional<IpPacket> Interface::process_tcp(const IpRepr& ip, std::span<const std::uint8_t> payload,
                                               SocketSet& sockets) {
    const auto packet = TcpPacket::new_checked(payload);
    if (!packet) {
        KLOG_TRACE(kTcpTarget, "iface: malformed TcpPacket::new_checked(ip_payload)");
        return std::nullopt;
    }
    const auto malformed = [] {
        KLOG_TRACE(kTcpTarget,
                   "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    };
    // With checksums verified, the check waits until the socket is known: a
    // payload that is plain in-order data is summed as the socket copies it
    // into its receive buffer (uncommitted), so its bytes are read once. A
    // segment that then fails is dropped as if the parse had failed.
    const bool verify = verifies(caps_.tcp);
    bool held_notes = false;
    const auto tcp = verify ? TcpRepr::parse_unverified(*packet, ip.src_addr(), ip.dst_addr(), held_notes)
                            : TcpRepr::parse(*packet, ip.src_addr(), ip.dst_addr(), caps_);
    if (!tcp) {
        malformed();
        return std::nullopt;
    }
    const auto handle = sockets.find_for_segment(ip, *tcp);
    TcpSocket::PayloadStaged staged = TcpSocket::PayloadStaged::No;
    if (verify) {
        // Staging changes nothing the set files or polls by.
        const std::optional<std::uint16_t> payload_sum = handle && tcp->payload.size() >= kStagedPayloadMin
                                                             ? sockets.get_mut_same_poll(*handle).stage_payload(*tcp)
                                                             : std::nullopt;
        const bool valid = payload_sum
                               ? packet->verify_checksum_with_payload_sum(ip.src_addr(), ip.dst_addr(), *payload_sum)
                               : packet->verify_checksum(ip.src_addr(), ip.dst_addr());
        if (!valid) {
            malformed();
            return std::nullopt;
        }
        if (held_notes) {
            (void)TcpRepr::parse(*packet, ip.src_addr(), ip.dst_addr(), ChecksumCaps::ignored());
        }
        staged = payload_sum ? TcpSocket::PayloadStaged::Yes : TcpSocket::PayloadStaged::No;
    }
    if (handle) {
        auto reply = sockets.get_mut(*handle).handle_segment(cx_, ip, *tcp, staged);
        sockets.refile(*handle);
        if (!reply) {
            return std::nullopt;
        }
        return IpPacket{reply->ip, reply->tcp};
    }
    if (tcp->control == SegmentControl::Rst || ip.src_addr().is_unspecified() || ip.dst_addr().is_unspecified()) {
        return std::nullopt;
    }
    const auto reset = socket::tcp::rst_reply(ip, *tcp);
    return IpPacket{reset.ip, reset.tcp};
}

std::optional<IpPacket> Interface::ipv4_reply(const Ipv4Repr& request, const Icmpv4Repr& icmp) const {
    if (!request.src_addr.is_unicast() || is_subnet_broadcast(request.src_addr)) {
        return std::nullopt;
    }
    std::optional<Ipv4Address> src;
    if (request.dst_addr.is_unicast() && !is_subnet_broadcast(request.dst_addr)) {
        src = request.dst_addr;
    } else if (request.dst_addr.is_broadcast() || is_subnet_broadcast(request.dst_addr)) {
        if (std::holds_alternative<Icmpv4Repr::EchoReply>(icmp.message)) {
            src = first_ipv4_address();
        }
    }
    if (!src) {
        return std::nullopt;
    }
    const Ipv4Repr ip{*src, request.src_addr, IpProtocol::Icmp, icmp.buffer_len(), p::kDefaultHopLimit};
    return IpPacket{IpRepr(ip), icmp};
}

IpPacket Interface::ipv6_reply(const Ipv6Repr& request, const Icmpv6Repr& icmp) const {
    const Ipv6Address src =
        request.dst_addr.is_unicast() ? request.dst_addr : select_ipv6_source(addresses_, request.src_addr);
    const Ipv6Repr ip{src, request.src_addr, IpProtocol::Icmpv6, icmp.buffer_len(), p::kDefaultHopLimit};
    return IpPacket{IpRepr(ip), icmp};
}

bool Interface::egress(Device& device, SocketSet& sockets) {
    bool emitted = false;
    bool exhausted = false;
    // Only the sockets due now: the others would build nothing.
    sockets.for_each_due(cx_.now, cx_.mtu, [&](TcpSocket& socket, const SocketMeta&) {
        if (exhausted) {
            return;
        }
        auto send = [&](const IpRepr& ip, const TcpRepr& tcp) -> EmitSegment::Result {
            auto token = device.transmit();
            if (!token) {
                return std::unexpected(DeviceExhausted{});
            }
            emit(IpPacket{ip, tcp}, std::move(*token));
            return {};
        };
        const auto burst = socket.produce_burst(cx_, send, kEgressBurstSegments, kEgressBurstBytes);
        if (burst.segments > 0) {
            emitted = true;
        }
        if (burst.exhausted) {
            KLOG_DEBUG(kTarget, "failed to transmit IP: device exhausted");
            exhausted = true;
        }
    });
    return emitted;
}

void Interface::emit(const IpPacket& packet, TxToken token) const {
    const IpRepr& ip = packet.ip;
    const std::size_t total = ip.buffer_len();
    if (ip.version() == IpVersion::Ipv4 && total > cx_.mtu) {
        KLOG_DEBUG(kTarget, "Enable the `proto-ipv4-fragmentation` feature for fragmentation support.");
        return;
    }
    if (ip.dst_addr().is_unspecified()) {
        invariant_failed("assertion failed: !ip_repr.dst_addr().is_unspecified()");
    }
    // The headers and a segment's payload cover every byte; the rarer ICMP
    // messages start from zeros.
    std::vector<std::uint8_t> buffer = token.buffer(total);
    ip.emit(buffer, caps_);
    const auto body = std::span(buffer).subspan(ip.header_len());
    if (const auto* tcp = std::get_if<TcpRepr>(&packet.payload)) {
        tcp->emit(body, ip.src_addr(), ip.dst_addr(), caps_);
    } else {
        std::ranges::fill(body, std::uint8_t{0});
        if (const auto* icmp = std::get_if<Icmpv4Repr>(&packet.payload)) {
            icmp->emit(body, caps_);
        } else if (const auto* icmp6 = std::get_if<Icmpv6Repr>(&packet.payload)) {
            icmp6->emit(*ip.src_addr().ipv6(), *ip.dst_addr().ipv6(), body, caps_);
        }
    }
    std::move(token).consume(std::move(buffer));
}

std::optional<StackInstant> Interface::next_poll_at(StackInstant now, SocketSet& sockets) const {
    return sockets.next_poll_at(now, cx_.mtu);
}

std::optional<StackDuration> Interface::next_poll_delay(StackInstant now, SocketSet& sockets) const {
    const auto at = next_poll_at(now, sockets);
    if (!at) {
        return std::nullopt;
    }
    return *at > now ? *at - now : StackDuration::zero();
}

}  // namespace korvane::tcpip::iface
