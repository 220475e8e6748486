// The IP layer of the user-space stack, for the TCP runner that owns it
// with one `SocketSet` and one `Device`. A poll drains the device: each
// packet is checked (version, header, source, destination with any-IP and
// the route table), TCP segments go to their socket, echo requests are
// answered, unsupported protocols get an ICMP error and segments no socket
// takes get a reset. Then every socket in slot order may send (those with
// nothing to do until a segment or an instant are passed over), a data
// segment followed by the next while more data can go at once, up to a
// bounded burst per socket and poll; packets
// are wrapped in an IPv4 or IPv6 header and handed to the device until it
// refuses a token. There is no link layer, no fragmentation and no UDP
// here.
#pragma once

#include "tcpip/iface/device.hpp"
#include "tcpip/iface/route_table.hpp"
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/icmpv4.hpp"
#include "tcpip/ip_wire/icmpv6.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/socket/tcp/interface_context.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace korvane::tcpip::iface {

// The most a socket sends in one egress pass: a burst of data segments
// ends after this many, or once those after the first carried this many
// payload bytes, so other sockets get their turn within the same pass.
inline constexpr std::size_t kEgressBurstSegments = 64;
inline constexpr std::size_t kEgressBurstBytes = 64 * 1024;

// A packet the interface sends: the IP header and one payload.
struct IpPacket {
    ip_wire::IpRepr ip;
    std::variant<ip_wire::Icmpv4Repr, ip_wire::Icmpv6Repr, ip_wire::TcpRepr> payload;
};

// The interface addresses' limit.
inline constexpr std::size_t kMaxInterfaceAddresses = 2;

// A seed for the interface's random state from the system's secure
// generator.
std::uint64_t secure_seed();

// The source for a reply to `dst` (a reduced RFC 6724, section 5): ::1 for
// ::1 or when `addresses` holds no IPv6 address; otherwise the first IPv6
// address, replaced in list order by a candidate that equals `dst`, then
// one of a better scope, then one sharing a longer prefix with `dst`. Stops
// the program for `::`.
ip_wire::Ipv6Address select_ipv6_source(std::span<const ip_wire::IpCidr> addresses, const ip_wire::Ipv6Address& dst);

class Interface {
public:
    // Checksums are verified and computed for every protocol; the random
    // state, from which sockets take their initial sequence numbers, starts
    // from the system's secure generator.
    explicit Interface(std::size_t mtu);
    // The same with a chosen seed, for tests.
    Interface(std::size_t mtu, std::uint64_t seed);

    // At most two, each unicast or unspecified: "IP address {addr} is not
    // unicast" stops the program otherwise.
    void set_addresses(std::span<const ip_wire::IpCidr> addresses);
    const std::vector<ip_wire::IpCidr>& addresses() const { return addresses_; }
    std::expected<std::optional<Route>, RouteTableFull> add_default_route(const ip_wire::IpAddress& gateway);
    RouteTable& routes() { return routes_; }
    // Accept packets for any address the route table sends to one of the
    // interface's own.
    void set_any_ip(bool any_ip) { any_ip_ = any_ip; }
    bool any_ip() const { return any_ip_; }

    // What the sockets see: the instant of the last poll, the MTU, the
    // random state and the delivery-error latch.
    socket::tcp::InterfaceContext& context() { return cx_; }
    const socket::tcp::InterfaceContext& context() const { return cx_; }

    // Takes every queued packet, then lets every socket send once. True when
    // a non-empty packet was processed or a socket sent.
    bool poll(stack_time::StackInstant now, Device& device, SocketSet& sockets);
    // The first half of a poll: every queued packet, with its reply. True
    // when a non-empty packet was processed.
    bool ingress(stack_time::StackInstant now, Device& device, SocketSet& sockets);
    // The earliest instant a socket wants service; none when no socket waits
    // for a time.
    std::optional<stack_time::StackInstant> next_poll_at(stack_time::StackInstant now, SocketSet& sockets) const;
    // `next_poll_at` minus now, zero once past.
    std::optional<stack_time::StackDuration> next_poll_delay(stack_time::StackInstant now, SocketSet& sockets) const;

private:
    // One received packet: the reply to send at once, if any.
    std::optional<IpPacket> process(std::span<const std::uint8_t> packet, SocketSet& sockets);
    std::optional<IpPacket> process_ipv4(std::span<const std::uint8_t> packet, SocketSet& sockets);
    std::optional<IpPacket> process_ipv6(std::span<const std::uint8_t> packet, SocketSet& sockets);
    std::optional<IpPacket> process_icmpv4(const ip_wire::Ipv4Repr& ip, std::span<const std::uint8_t> payload);
    std::optional<IpPacket> process_icmpv6(const ip_wire::Ipv6Repr& ip, std::span<const std::uint8_t> payload);
    std::optional<IpPacket> process_tcp(const ip_wire::IpRepr& ip, std::span<const std::uint8_t> payload,
                                        SocketSet& sockets);
    // The reply rules: none unless allowed; from the right source.
    std::optional<IpPacket> ipv4_reply(const ip_wire::Ipv4Repr& request, const ip_wire::Icmpv4Repr& icmp) const;
    IpPacket ipv6_reply(const ip_wire::Ipv6Repr& request, const ip_wire::Icmpv6Repr& icmp) const;
    bool egress(Device& device, SocketSet& sockets);
    // Writes the packet and hands it over the token; an IPv4 packet over the
    // MTU is dropped instead.
    void emit(const IpPacket& packet, TxToken token) const;

    bool has_address(const ip_wire::IpAddress& address) const;
    bool is_subnet_broadcast(const ip_wire::Ipv4Address& address) const;
    std::optional<ip_wire::Ipv4Address> first_ipv4_address() const;
    // any-IP: the route table leads to one of the interface's addresses.
    bool routed_to_self(const ip_wire::IpAddress& address) const;

    socket::tcp::InterfaceContext cx_;
    ip_wire::ChecksumCaps caps_{};
    std::vector<ip_wire::IpCidr> addresses_;
    RouteTable routes_;
    bool any_ip_ = false;
};

}  // namespace korvane::tcpip::iface
