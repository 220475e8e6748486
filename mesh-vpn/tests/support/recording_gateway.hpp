// Test helper: the user-space gateway as its packet loop sees it, recording
// what reaches its shared stack and its multicast-DNS bridge, with one Home
// forwarder whose stack input is a queue the test reads. Header only.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "platform/runtime/mpsc.hpp"
#include "tcpip/stack/stack_port.hpp"

namespace korvane::test_support {

// A Home forwarder whose stack input is a queue the test reads.
struct RecordedForwarder {
    std::shared_ptr<mesh_vpn::userspace_gateway::home_forwarder::HomeForwarder> forwarder;
    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> udp;
};
// The forwarder and the reading end of its UDP queue come back together, so a test can check what
// the forwarder hands to its stack.
inline RecordedForwarder recorded_forwarder(
    const mesh_vpn::admission::home_authorization::HomeAuthorization& authorization) {
    // Holds up to 64 packets that the test has not read yet.
    auto [udp_in, udp_out] = platform::runtime::mpsc::channel<std::vector<std::uint8_t>>(64);
    // The port needs a receiving end for packets leaving the stack. The sending end is dropped
    // when this function returns, so no packet ever arrives there.
    auto [stack_out, stack_next] = platform::runtime::mpsc::channel<std::vector<std::uint8_t>>(1);
    (void)stack_out;
    // Only UDP gets an input; with TCP and ICMP left empty, the test's queue can show nothing but
    // UDP packets.
    auto port = std::make_shared<tcpip::stack::StackPort>(
        tcpip::stack::PortSenders{.udp = std::move(udp_in), .tcp = std::nullopt, .icmp = std::nullopt},
        tcpip::stack::IpFilterChain{}, std::move(stack_next));
    return {std::make_shared<mesh_vpn::userspace_gateway::home_forwarder::HomeForwarder>(
                nullptr, authorization, platform::runtime::CancellationToken{}, nullptr, std::move(port), nullptr),
            std::move(udp_out)};
}

class RecordingGateway final : public mesh_vpn::userspace_gateway::GatewayPacketTargets {
public:
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> send_to_stack(
        std::vector<std::uint8_t> packet) override {
        // Nothing is awaited while the lock is held. A co_await added below would keep the mutex
        // across a suspension, and the coroutine might resume on another thread.
        std::lock_guard lock(mutex);
        stack.push_back(std::move(packet));
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> send_to_mdns_bridge(
        std::vector<std::uint8_t> packet) override {
        std::lock_guard lock(mutex);
        // Checked before recording, so a refused packet never shows up in `mdns`. The error is
        // copied and stays in force for later packets until the test clears it.
        if (bridge_error) co_return std::unexpected(*bridge_error);
        mdns.push_back(std::move(packet));
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }
    std::expected<mesh_vpn::userspace_gateway::home_forwarder::HomeForwarderPtr, mesh_vpn::errors::ServiceError>
    find_home_forwarder(const mesh_vpn::userspace_gateway::home_forwarder::HomeForwarderKey& key) override {
        std::lock_guard lock(mutex);
        if (lookup_error) return std::unexpected(*lookup_error);
        // An unknown key is a successful lookup with a null forwarder, not an error; a matching
        // key also gives null until the test sets `forwarder`.
        return key == session ? forwarder : nullptr;
    }
    mesh_vpn::userspace_gateway::HomeDataPath home_data_path(
        const mesh_vpn::admission::AdmissionEntry&) const override {
        // The same answer for every admission entry. It is read without the mutex, so set `path`
        // while no packet is being handled.
        return path;
    }
    // Public so that a test can hold it while it reads the recordings or changes the injected
    // results during a run.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> stack;
    std::vector<std::vector<std::uint8_t>> mdns;
    mesh_vpn::userspace_gateway::home_forwarder::HomeForwarderKey session{};
    mesh_vpn::userspace_gateway::home_forwarder::HomeForwarderPtr forwarder;
    std::optional<mesh_vpn::errors::ServiceError> bridge_error;
    std::optional<mesh_vpn::errors::ServiceError> lookup_error;
    mesh_vpn::userspace_gateway::HomeDataPath path = mesh_vpn::userspace_gateway::HomeDataPath::Forwarder;
};

}  // namespace korvane::test_support
