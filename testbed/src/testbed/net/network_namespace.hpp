// A network namespace made for one test, with its loopback link up, removed
// when the object goes. Loops enter it through its path
// (`EventLoop::start`). Making one needs root; tests ask
// `can_make_network_namespaces` first and skip otherwise.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/net/net_error.hpp"

namespace korvane::testbed::net {

class NetworkNamespace {
public:
    // Makes "korvane-tb-<pid>-<n>" ("korvane-tb-<pid>-<n>-<label>" with a
    // label) and brings its loopback up. Namespaces of this kind left behind
    // by test programs that are gone are removed first
    // (`remove_abandoned_namespaces`).
    static std::expected<NetworkNamespace, NetError> create(std::string_view label = {});

    NetworkNamespace(NetworkNamespace&& other) noexcept;
    NetworkNamespace& operator=(NetworkNamespace&& other) noexcept;
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace();

    const std::string& name() const { return name_; }
    // /run/netns/<name>, for `setns`.
    std::string path() const;
    // Runs `ip -n <name> <arguments...>` (no shell); true when it succeeded.
    bool ip(const std::vector<std::string>& arguments) const;

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    void remove();

    std::string name_;
};

// Removes the namespaces of this kind whose program has ended: their
// owner's process is gone, or the owner's process ID is this process's but
// the name was not made here (an earlier process had the same ID). Any
// process still running inside one is killed first.
void remove_abandoned_namespaces();

// The processes whose network namespace is the one at `path` (a file under
// /run/netns, or /proc/<pid>/ns/net); none when it cannot be read.
std::vector<pid_t> processes_in_namespace(const std::string& path);

// Whether this process may make network namespaces (it runs as root and the
// `ip` program is there).
bool can_make_network_namespaces();

}  // namespace korvane::testbed::net
