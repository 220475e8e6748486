/*
 * Checks a declared topology before anything is built from it, and holds the small address helpers
 * the check uses. `check_topology` goes through hosts, then links, then routes, and returns a
 * sentence about the first fault it meets. It works on text alone and touches no network state.
 */
#include "testbed/rig/topology.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace korvane::testbed::rig {

namespace {

bool valid_host_name(const std::string& name) {
    // IFNAMSIZ (16) counts the terminating null, hence 15 characters. "lo" is refused because
    // every namespace already has a loopback device of that name.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "lo") return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_address(const std::string& text) {
    // Sixteen bytes hold either family; only the verdict is used, not the parsed bytes.
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool valid_prefix(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return false;
    const std::string address = text.substr(0, slash);
    if (!valid_address(address)) return false;
    unsigned length = 0;
    const char* begin = text.data() + slash + 1;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, length);
    return error == std::errc() && stop == end && begin != end && length <= (is_ipv6(address) ? 128U : 32U);
}

}  // namespace

std::string address_part(const std::string& address_with_length) {
    // Without a slash `find` gives npos, and the whole text comes back.
    return address_with_length.substr(0, address_with_length.find('/'));
}

bool is_ipv6(const std::string& address) {
    // A colon is enough to tell the families apart, but does not prove the address valid.
    return address.find(':') != std::string::npos;
}

std::string check_topology(const Topology& topology) {
    // Filled completely before links and routes are checked, since both look their hosts up here.
    std::set<std::string> hosts;
    for (const auto& host : topology.hosts) {
        if (!valid_host_name(host.name))
            return "host name \"" + host.name + "\": lower-case letters, digits and '-', at most 15";
        if (!hosts.insert(host.name).second) return "host " + host.name + " declared twice";
    }
    std::set<std::pair<std::string, std::string>> joined;
    for (const auto& link : topology.links) {
        for (const LinkEnd* end : {&link.a, &link.b}) {
            if (!hosts.contains(end->host)) return "a link names the unknown host \"" + end->host + "\"";
            for (const auto& address : end->addresses)
                if (!valid_prefix(address)) return "address \"" + address + "\" of " + end->host;
        }
        if (link.a.host == link.b.host) return "a link from " + link.a.host + " to itself";
        // `minmax` sorts the two names, so relay-client and client-relay give the same key. A
        // second link would need a device name already taken in both hosts.
        if (!joined.insert(std::minmax(link.a.host, link.b.host)).second)
            return "a second link between " + link.a.host + " and " + link.b.host;
    }
    for (const auto& route : topology.routes) {
        if (!hosts.contains(route.host)) return "a route of the unknown host \"" + route.host + "\"";
        if (!valid_address(route.via)) return "gateway \"" + route.via + "\" of a route of " + route.host;
        if (route.destination != "default" && !valid_prefix(route.destination))
            return "destination \"" + route.destination + "\" of a route of " + route.host;
    }
    return {};
}

}  // namespace korvane::testbed::rig
