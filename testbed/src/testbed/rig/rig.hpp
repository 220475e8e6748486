// The end-to-end rig: real programs in network namespaces of their own,
// for the tests that prove what the programs do from outside the process.
// A test declares its hosts, links and routes (`Topology`), starts the rig,
// starts programs in its hosts by path and arguments and drives them with
// ordinary tools; the rig takes everything down again on every path.
//
//     if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
//     auto rig = Rig::start(topology, [](const std::string& failure) { ADD_FAILURE() << failure; });
//     ASSERT_TRUE(rig);
//     auto* server = rig->host("server").start({.name = "dnsmasq", .path = "/usr/sbin/dnsmasq", ...});
//     const auto answer = rig->host("client").run_tool("/usr/bin/dig", {"@10.96.2.2", "nas.home.arpa"});
//
// Teardown, when the rig goes: every program still running is stopped by
// its process ID (SIGTERM, then SIGKILL after its bound) and its end
// judged; processes left in a host's namespace are reported and killed;
// the namespaces, their links and mounts and the rig's folder go. Then the
// initial namespace's links, routes, rules and nftables ruleset are
// compared with what they were before the rig started; a difference is a
// failure that lists it. Failures go to the sink the test gave.
//
// Names carry the test's process ID (namespaces "korvane-tb-<pid>-<n>-<host>",
// the folder "korvane-rig-<pid>-XXXXXX" in the temporary folder), so rigs of
// tests running at once never meet; what a test killed outright left is
// found by those prefixes and removed when the next rig starts
// (`remove_remains`).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/rig/host.hpp"
#include "testbed/rig/network_state.hpp"
#include "testbed/rig/program.hpp"
#include "testbed/rig/topology.hpp"

namespace korvane::testbed::rig {

class Rig {
public:
    // Why this machine cannot run a rig: not root, no `ip` or `nft`, no TUN
    // device, no network or mount namespaces; empty when it can. Tests skip
    // with this reason.
    static std::string unavailable();
    // Removes what rigs of ended tests left, notes the initial namespace's
    // state and builds `topology`; null when it cannot (the reason went to
    // `failures`, and whatever was built is gone again).
    static std::unique_ptr<Rig> start(const Topology& topology, FailureSink failures);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The host of that name; throws std::invalid_argument for a name the
    // topology did not declare.
    Host& host(std::string_view name);
    // Where the rig keeps its files; the hosts' folders are inside it.
    const std::filesystem::path& folder() const { return folder_; }
    const FailureSink& failures() const { return failures_; }

private:
    Rig(FailureSink failures, std::filesystem::path folder, NetworkState initial)
        : failures_(std::move(failures)), folder_(std::move(folder)), initial_(std::move(initial)) {}
    // Links, addresses, switches and routes; what failed otherwise.
    std::string build(const Topology& topology);
    // Waits until every link of every host is up and its IPv6 addresses
    // have their local routes, so that the state tests compare is settled.
    std::string settle(const Topology& topology);

    FailureSink failures_;
    std::filesystem::path folder_;
    NetworkState initial_;
    std::vector<std::unique_ptr<Host>> hosts_;
};

// Removes what rigs of tests that have ended left behind: namespaces (and
// what still runs in them) and folders, found by their name prefixes and
// the owner's process ID.
void remove_remains();

}  // namespace korvane::testbed::rig
