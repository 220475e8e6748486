#include "tcpip/ip_wire/ip_protocol.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <string_view>

namespace korvane::tcpip::ip_wire {

namespace {

std::string_view name_of(IpProtocol protocol) {
    switch (protocol) {
        case IpProtocol::HopByHop: return "HopByHop";
        case IpProtocol::Icmp: return "Icmp";
        case IpProtocol::Igmp: return "Igmp";
        case IpProtocol::Tcp: return "Tcp";
        case IpProtocol::Udp: return "Udp";
        case IpProtocol::Ipv6Route: return "Ipv6Route";
        case IpProtocol::Ipv6Frag: return "Ipv6Frag";
        case IpProtocol::IpSecEsp: return "IpSecEsp";
        case IpProtocol::IpSecAh: return "IpSecAh";
        case IpProtocol::Icmpv6: return "Icmpv6";
        case IpProtocol::Ipv6NoNxt: return "Ipv6NoNxt";
        case IpProtocol::Ipv6Opts: return "Ipv6Opts";
    }
    return {};
}

}  // namespace

std::string debug_form(IpProtocol protocol) {
    const std::string_view name = name_of(protocol);
    if (!name.empty()) {
        return std::string(name);
    }
    return platform::diag::tuple("Unknown", platform::diag::number(ip_protocol_number(protocol)));
}

}  // namespace korvane::tcpip::ip_wire
