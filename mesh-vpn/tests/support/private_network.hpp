// Test helper: runs a test body on a thread of its own inside a network
// namespace made for it (loopback up), which goes away with the thread, and
// runs `ip` there. Code under test that lists interfaces, reads routes or
// opens rtnetlink sockets then sees only what the test set up. A runtime
// built inside the body has its blocking pool in the same namespace.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace korvane::test_support {

// Empty when `body` ran; otherwise why no namespace could be made.
inline std::string in_private_network(const std::function<void()>& body) {
    if (::geteuid() != 0) return "making a network namespace needs root";
    if (::access("/bin/ip", X_OK) != 0) return "/bin/ip is missing";
    std::string unavailable;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            unavailable = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (run_program("/bin/ip", {"link", "set", "lo", "up"}, {}).status != 0) {
            unavailable = "ip link set lo up failed";
            return;
        }
        body();
    }).join();
    return unavailable;
}

// Runs /bin/ip in the calling thread's namespace and gives its standard
// output; a failure is a test failure naming the command.
inline std::string ip(const std::vector<std::string>& arguments) {
    const auto result = run_program("/bin/ip", arguments, {});
    if (result.status != 0) {
        std::string command = "ip";
        for (const auto& argument : arguments)
            command += " " + argument;
        ADD_FAILURE() << command << ": " << result.err;
    }
    return result.out;
}

// Runs many `ip` commands at once (`ip -batch`), one per line.
inline void ip_batch(const std::vector<std::string>& lines) {
    TempFolder folder;
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    ip({"-batch", folder.write("commands", text).string()});
}

// Waits up to 2 s for the local route of an IPv6 address on `device`: the
// kernel adds it from a work queue of its own a moment after the link is up
// (and has a carrier), so routing tables dumped before then change later.
// A test failure when it never appears.
inline void await_ipv6_local_route(const std::string& device, const std::string& address) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string routes = ip({"-6", "route", "show", "table", "local", "dev", device});
        if (routes.find(address + " ") != std::string::npos) return;
        ::usleep(10'000);
    }
    ADD_FAILURE() << "the local route of " << address << " on " << device << " never appeared";
}

// A veth pair kv0/kv1 with kv0 up and kv1 down: kv0 has no carrier, so
// neither carrier changes nor IPv6 address configuration send notifications
// later on their own.
inline void add_quiet_veth() {
    ip_batch({"link add kv0 type veth peer name kv1", "link set dev kv0 addrgenmode none",
              "link set dev kv1 addrgenmode none", "link set kv0 up"});
}

}  // namespace korvane::test_support
