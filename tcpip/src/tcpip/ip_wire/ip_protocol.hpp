// The IP next-header number as the stack names it: an enum over the 8-bit
// field whose unnamed values are the protocols the stack does not know, so
// conversion to and from the number is lossless.
#pragma once

#include "tcpip/protocol/constants.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace korvane::tcpip::ip_wire {

enum class IpProtocol : std::uint8_t {
    HopByHop = protocol::kProtoHopByHop,
    Icmp = protocol::kProtoIcmp,
    Igmp = protocol::kProtoIgmp,
    Tcp = protocol::kProtoTcp,
    Udp = protocol::kProtoUdp,
    Ipv6Route = protocol::kProtoIpv6Route,
    Ipv6Frag = protocol::kProtoIpv6Frag,
    IpSecEsp = protocol::kProtoIpSecEsp,
    IpSecAh = protocol::kProtoIpSecAh,
    Icmpv6 = protocol::kProtoIcmpv6,
    Ipv6NoNxt = protocol::kProtoIpv6NoNxt,
    Ipv6Opts = protocol::kProtoIpv6Opts,
};

constexpr IpProtocol ip_protocol_from_number(std::uint8_t number) {
    return static_cast<IpProtocol>(number);
}

constexpr std::uint8_t ip_protocol_number(IpProtocol protocol) {
    return static_cast<std::uint8_t>(protocol);
}

// The name (`Tcp`), or `Unknown(<number>)`.
std::string debug_form(IpProtocol protocol);

}  // namespace korvane::tcpip::ip_wire

template <>
struct fmt::formatter<korvane::tcpip::ip_wire::IpProtocol> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::ip_wire::IpProtocol protocol, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::ip_wire::debug_form(protocol), ctx);
    }
};
