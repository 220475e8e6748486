// The network the kernel-peer tests of the stack share: a namespace made
// for the test with one TUN device up at a chosen MTU, the client
// addresses 198.18.0.2/15 and fd00:5::2/64 on it, and the test networks
// 203.0.113.0/24, 192.0.2.0/24 and 2001:db8:5::/64 routed into it, where
// the stack answers for every address. Ping runs inside it.
#pragma once

#include "support/kernel_namespace.hpp"
#include "support/programs.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvane::tcpip::test {

struct TunNamespace {
    std::unique_ptr<KernelNamespace> ns;
    TunDevice tun;
};

std::expected<TunNamespace, KernelNamespace::Failure> open_tun_namespace(const std::string& device, std::size_t mtu);

// A packet socket bound to one device of the namespace: what it sends the
// kernel transmits out of that device as it stands, unchecked, so crafted
// and malformed IP packets reach whatever reads the device.
class RawLink {
public:
    static std::expected<RawLink, std::string> open(const KernelNamespace& ns, const std::string& device);
    // Sends one whole IP packet (IPv4 or IPv6 by its first nibble).
    std::expected<void, std::string> send(std::span<const std::uint8_t> packet) const;

private:
    RawLink(Fd fd, int index) : fd_(std::move(fd)), index_(index) {}
    Fd fd_;
    int index_;
};

// `ping -n -c 2 -W 5 <address>` (with -6 for an IPv6 address) in the
// namespace; the empty text when the second echo was answered from the
// pinged address, else what ping printed.
std::string ping_failure(const KernelNamespace& ns, const std::string& address);

}  // namespace korvane::tcpip::test
