// Test helper: IP addresses, networks and socket addresses from their texts,
// for tables of Home policy and helper protocol cases. A text that does not
// parse throws, failing the test.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/records/value_types.hpp"

namespace korvane::test_support {

using platform::records::IpAddress;
using platform::records::IpNetwork;
using platform::records::SocketAddress;

inline IpNetwork net(std::string_view text) {
    return platform::records::parse_ip_network(text).value();
}

inline IpAddress ip(std::string_view text) {
    return platform::records::parse_ip_address(text).value();
}

inline SocketAddress sock(std::string_view text) {
    return platform::records::parse_socket_address(text).value();
}

inline std::vector<IpNetwork> nets(std::initializer_list<std::string_view> texts) {
    std::vector<IpNetwork> out;
    for (auto text : texts)
        out.push_back(net(text));
    return out;
}

inline std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    std::vector<IpAddress> out;
    for (auto text : texts)
        out.push_back(ip(text));
    return out;
}

}  // namespace korvane::test_support
