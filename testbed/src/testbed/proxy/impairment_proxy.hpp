// A UDP proxy between clients and one target (the test relay) that impairs
// each direction on its own (proxy/impairment.hpp), for the network faults
// `tc netem` would give on a machine that has it. Each client address gets
// a socket of its own toward the target, so the target sees one peer per
// client. Runs on its own thread and event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "testbed/net/address.hpp"
#include "testbed/net/net_error.hpp"
#include "testbed/proxy/impairment.hpp"

namespace korvane::testbed::proxy {

enum class Direction : std::uint8_t { ToTarget, ToClient };

struct ProxyOptions {
    net::SocketAddress listen = net::SocketAddress::loopback_v4();
    net::SocketAddress target;
    Impairment to_target;
    Impairment to_client;
    // Each direction draws from its own generator, seeded from this.
    std::uint64_t seed = 1;
    // /run/netns/<name>: the proxy's thread enters it before opening sockets.
    std::optional<std::string> network_namespace;
};

class ImpairmentProxy {
public:
    static std::expected<std::unique_ptr<ImpairmentProxy>, net::NetError> start(ProxyOptions options);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // Where clients send.
    net::SocketAddress address() const { return address_; }
    ImpairmentCounts counts(Direction direction) const;

    struct Loop;

private:
    explicit ImpairmentProxy(ProxyOptions options);

    ProxyOptions options_;
    net::SocketAddress address_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace korvane::testbed::proxy
