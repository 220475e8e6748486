// A network namespace made for one test, with its loopback link up, removed
// when the object goes. Loops enter it through its path
// (`EventLoop::start`). Making one needs root; tests ask
// `can_make_network_namespaces` first and skip otherwise.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "testbed/net/net_error.hpp"

namespace korvane::testbed::net {

class NetworkNamespace {
public:
    // Makes "korvane-tb-<pid>-<n>" and brings its loopback up. Namespaces of
    // this kind left behind by test programs that are gone are removed first.
    static std::expected<NetworkNamespace, NetError> create();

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

// Whether this process may make network namespaces (it runs as root and the
// `ip` program is there).
bool can_make_network_namespaces();

}  // namespace korvane::testbed::net
