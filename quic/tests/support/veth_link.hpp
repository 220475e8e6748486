// The kernel as a test peer for the UDP socket layer: two network
// namespaces made for one test (the testbed's `NetworkNamespace`), joined by
// a veth pair (192.0.2.1 on side 0, 192.0.2.2 on side 1), removed when
// dropped. Tests that use it are named KernelPeer* (CTest label netns) and
// skip only when the machine does not allow network namespaces.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testbed/net/network_namespace.hpp"

namespace korvane::quic::test {

class VethLink {
public:
    struct Failure {
        bool skip = false;
        std::string reason;
    };

    static std::expected<std::unique_ptr<VethLink>, Failure> create();
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;

    // The IPv4 address of side 0 or 1.
    static asio::ip::address_v4 address(int side);
    // The veth device of a side.
    static std::string device(int side);

    // Runs `<program> -n <side's namespace> <args...>` (`tc`, `ip`).
    std::expected<void, std::string> run(const std::string& program, int side,
                                         const std::vector<std::string>& args) const;
    // Turns receive coalescing (GRO) of a side's veth device on.
    std::expected<void, std::string> enable_gro(int side) const;
    // A non-blocking IPv4 UDP socket of a side's namespace bound to its
    // address and a free port; the caller owns the descriptor.
    std::expected<int, std::string> udp_socket(int side) const;

private:
    VethLink(testbed::net::NetworkNamespace a, testbed::net::NetworkNamespace b)
        : namespaces_{std::move(a), std::move(b)} {}
    const testbed::net::NetworkNamespace& side(int side) const { return namespaces_[side == 0 ? 0 : 1]; }

    std::array<testbed::net::NetworkNamespace, 2> namespaces_;
};

// The port a socket is bound to.
unsigned short bound_port(int fd);

}  // namespace korvane::quic::test
