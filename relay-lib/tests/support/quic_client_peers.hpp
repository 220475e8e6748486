// Test relays on loopback for the relay client's tests, and a runtime to run
// the client on: relays that answer, stay silent or refuse the handshake,
// their addresses in the client's form, and waits in wall time.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "platform/runtime/runtime.hpp"
#include "testbed/relay/test_relay.hpp"

namespace korvane::relay::test {

inline asio::ip::udp::endpoint udp_address(const testbed::net::SocketAddress& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.data(), address.size());
    endpoint.resize(address.size());
    return endpoint;
}

inline std::unique_ptr<testbed::relay::TestRelay> start_relay(
    testbed::server::Scenario scenario = {},
    testbed::net::SocketAddress bind = testbed::net::SocketAddress::loopback_v4()) {
    auto relay = testbed::relay::TestRelay::start({std::move(scenario), bind, std::nullopt});
    if (!relay) {
        ADD_FAILURE() << "test relay did not start";
        return nullptr;
    }
    return std::move(*relay);
}

// A relay that never answers.
inline std::unique_ptr<testbed::relay::TestRelay> silent_relay(
    testbed::net::SocketAddress bind = testbed::net::SocketAddress::loopback_v4()) {
    testbed::server::Scenario scenario;
    scenario.silence = testbed::server::Silence::FromFirstInitial;
    return start_relay(std::move(scenario), bind);
}

// A relay that answers the first Initial with a CONNECTION_CLOSE.
inline std::unique_ptr<testbed::relay::TestRelay> refusing_relay(std::string reason) {
    testbed::server::Scenario scenario;
    scenario.refuse_handshake = testbed::server::RefusedHandshake{0x2, std::move(reason)};
    return start_relay(std::move(scenario));
}

// Polls `ready` every millisecond of wall time; false after `timeout`.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Something that should not happen has had `window` of wall time to do so.
inline bool stays_false(const std::function<bool()>& happened,
                        std::chrono::milliseconds window = std::chrono::milliseconds(100)) {
    return !eventually(happened, window);
}

// Whether a relay has seen a datagram of a connection attempt (a silent relay
// ignores it, any other records the connection).
inline bool reached(const testbed::relay::TestRelay& relay) {
    return relay.ignored_datagrams() > 0 || !relay.connections().empty();
}

}  // namespace korvane::relay::test
