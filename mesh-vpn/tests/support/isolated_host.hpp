// Test helper: runs a test body in a forked child inside fresh network and
// mount namespaces, with a private tmpfs on /run and loopback up, joined by
// a veth pair (kv0 here, kv1 there) to a router namespace "router"
// (192.0.2.1/24 and 2001:db8::1/64; this side 192.0.2.2/24 and
// 2001:db8::2/64, no IPv6 link-local address, default routes through the
// router). Nothing outside the child is touched: the namespaces and the tmpfs
// go away when it exits. The child reports the body's failures on its own
// output and the parent fails the test when the child does. For the tests of
// code that changes routing, writes under /run or starts helper processes.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "support/private_network.hpp"

namespace korvane::test_support {

// Empty when `body` ran in the child (its failures fail the calling test);
// otherwise why the isolated host could not be made.
inline std::string in_isolated_host(const std::function<void()>& body) {
    if (::geteuid() != 0) return "making namespaces needs root";
    if (::access("/bin/ip", X_OK) != 0) return "/bin/ip is missing";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("korvane-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) ::_exit(77);
        if (run_program("/bin/ip", {"link", "set", "lo", "up"}, {}).status != 0) ::_exit(77);
        ip({"netns", "add", "router"});
        // kv0 gets no IPv6 link-local address: the kernel adds one some time
        // after the link comes up, which would change the routing tables under
        // tests that compare them.
        ip_batch({"link add kv0 type veth peer name kv1", "link set kv1 netns router", "link set kv0 addrgenmode none",
                  "addr add 192.0.2.2/24 dev kv0", "addr add 2001:db8::2/64 dev kv0 nodad", "link set kv0 up"});
        ip({"-n", "router", "link", "set", "lo", "up"});
        ip({"-n", "router", "addr", "add", "192.0.2.1/24", "dev", "kv1"});
        ip({"-n", "router", "addr", "add", "2001:db8::1/64", "dev", "kv1", "nodad"});
        ip({"-n", "router", "link", "set", "kv1", "up"});
        ip_batch({"route add default via 192.0.2.1 dev kv0", "route add default via 2001:db8::1 dev kv0"});
        await_ipv6_local_route("kv0", "2001:db8::2");
        // An exception must not leave the child to run the rest of the
        // program's tests.
        try {
            if (!::testing::Test::HasFailure()) body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the test body threw: " << error.what();
        } catch (...) {
            ADD_FAILURE() << "the test body threw";
        }
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "the isolated host could not be made";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "the isolated host's test body failed";
    return {};
}

}  // namespace korvane::test_support
