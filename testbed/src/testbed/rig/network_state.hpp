// The routing state of a network namespace as the kernel's tools print it:
// its links, the routes of every table and its policy rules (IPv4 and
// IPv6) and its nftables ruleset, without what changes by itself (counters,
// expiry times). The rig notes the initial namespace's state before it
// builds anything and compares it at the end; a test compares a host's the
// same way (`Host::network_state`).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "testbed/rig/process.hpp"

namespace korvane::testbed::rig {

struct NetworkState {
    // One entry per line, sorted: the state is a set, whatever order the
    // kernel lists it in.
    std::vector<std::string> links;
    std::vector<std::string> routes;
    std::vector<std::string> rules;
    std::vector<std::string> ruleset;
    friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// Runs one tool (`ip`, `nft`) where the state is read.
using ToolRunner = std::function<ToolRun(const std::filesystem::path&, const std::vector<std::string>&)>;

// The state through `run`; what failed otherwise.
std::expected<NetworkState, std::string> capture_network_state(const ToolRunner& run);

// The state of this process's network namespace.
std::expected<NetworkState, std::string> own_network_state();

// Empty when the two are equal; otherwise each part that differs, with the
// lines only `before` had ("- ") and those only `after` has ("+ ").
std::string describe_changes(const NetworkState& before, const NetworkState& after);

}  // namespace korvane::testbed::rig
