// The kernel as a test peer for the UDP socket layer: two network
// namespaces made for one test, joined by a veth pair (192.0.2.1 on side 0,
// 192.0.2.2 on side 1), removed when dropped. Namespaces left by test
// processes that died are removed on the next creation. Tests that use it
// are named KernelPeer* (CTest label netns) and skip only when the machine
// does not allow network namespaces.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace korvane::quic::test {

class VethLink {
public:
    struct Failure {
        bool skip = false;
        std::string reason;
    };

    static std::expected<std::unique_ptr<VethLink>, Failure> create();
    ~VethLink();
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;

    // The IPv4 address of side 0 or 1.
    static asio::ip::address_v4 address(int side);
    // The veth device of a side.
    static std::string device(int side);

    // Runs `<program> <args...>` against a side's namespace (`ip -n`, `tc -n`).
    std::expected<void, std::string> run(const std::string& program, int side,
                                         const std::vector<std::string>& args) const;
    // Turns receive coalescing (GRO) of a side's veth device on.
    std::expected<void, std::string> enable_gro(int side) const;
    // A non-blocking IPv4 UDP socket of a side's namespace bound to its
    // address and a free port; the caller owns the descriptor.
    std::expected<int, std::string> udp_socket(int side) const;

private:
    explicit VethLink(std::array<std::string, 2> names) : names_(std::move(names)) {}

    std::array<std::string, 2> names_;
};

// The port a socket is bound to.
unsigned short bound_port(int fd);

}  // namespace korvane::quic::test
