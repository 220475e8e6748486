// What a test declares of its end-to-end rig, as one value: named hosts,
// each a network namespace of its own (and, for programs that write system
// folders, a mount namespace of its own), the veth links between them with
// their addresses, and routes. `Rig::start` builds it; `check_topology`
// says what is wrong with one that cannot be built.
//
//     Topology{
//         .hosts = {{.name = "client"}, {.name = "router", .forwarding = true}, {.name = "server"}},
//         .links = {{{"client", {"10.96.1.2/24"}}, {"router", {"10.96.1.1/24"}}},
//                   {{"router", {"10.96.2.1/24"}}, {"server", {"10.96.2.2/24"}}}},
//         .routes = {{"client", "default", "10.96.1.1"}, {"server", "default", "10.96.2.1"}},
//     }
#pragma once

#include <string>
#include <vector>

namespace korvane::testbed::rig {

struct HostPlan {
    // Lower-case letters, digits and '-', at most 15 characters: a link's
    // device in the other host is named after this host.
    std::string name{};
    // A mount namespace of its own: private /run (an empty tmpfs), /etc and
    // /var/lib (what a program changes there stays inside), and the empty
    // folders /etc/korvane-host and /var/lib/korvane-host.
    bool system_folders = false;
    // Forwards IPv4 and IPv6 packets between its links.
    bool forwarding = false;
};

struct LinkEnd {
    std::string host{};
    // Addresses with their prefix length: "10.96.1.2/24", "fd96:1::2/64".
    // An end without an IPv6 address has IPv6 switched off.
    std::vector<std::string> addresses{};
};

// A veth pair: the device in `a` is named after `b`'s host and the device
// in `b` after `a`'s.
struct LinkPlan {
    LinkEnd a{};
    LinkEnd b{};
};

struct RoutePlan {
    std::string host{};
    // "default" or a prefix ("192.168.77.0/24").
    std::string destination{};
    // The gateway; its family makes the route IPv4 or IPv6.
    std::string via{};
};

struct Topology {
    std::vector<HostPlan> hosts{};
    std::vector<LinkPlan> links{};
    std::vector<RoutePlan> routes{};
};

// Empty when the topology can be built; otherwise the first thing wrong
// with it.
std::string check_topology(const Topology& topology);

// The address of an "<address>/<length>" text without its length.
std::string address_part(const std::string& address_with_length);
// Whether an address text is IPv6.
bool is_ipv6(const std::string& address);

}  // namespace korvane::testbed::rig
