// Test helper: a user-space gateway record over a real gateway stack (the
// gateway's own settings), with the multicast-DNS bridge's ends, the
// stack's TCP runner, listener and UDP socket and the Home forwarding
// context left to the test. Nothing is started.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/userspace_gateway.hpp"
#include "platform/runtime/mpsc.hpp"
#include "tcpip/stack/stack_builder.hpp"

namespace korvane::test_support {

struct UserspaceGatewayParts {
    // The gateway's token and the Home forwarding token, a child of it.
    platform::runtime::CancellationToken token;
    platform::runtime::CancellationToken home_token = token.child_token();
    std::shared_ptr<mesh_vpn::userspace_gateway::home_forwarder::HomeForwarderRegistry> registry;
    std::shared_ptr<mesh_vpn::userspace_gateway::UserspaceGateway> gateway;
    // The bridge's ends: the queries it would read, the replies it would
    // write.
    std::optional<platform::runtime::mpsc::Receiver<mesh_vpn::userspace_gateway::GatewayPacket>> mdns_queries;
    std::optional<platform::runtime::mpsc::Sender<mesh_vpn::userspace_gateway::GatewayPacket>> mdns_replies;
    std::optional<tcpip::stack::StackTcpRunner> runner;
    std::optional<tcpip::tcp::StackTcpListener> listener;
    std::optional<tcpip::udp::StackUdpSocket> udp;
};

inline UserspaceGatewayParts make_userspace_gateway_parts(std::uint16_t mtu = 1500, std::uint64_t tcp_ceiling = 64) {
    namespace gw = mesh_vpn::userspace_gateway;
    UserspaceGatewayParts parts;
    auto budget = mesh_vpn::home_budget::new_home_budget(mesh_vpn::home_budget::kGatewayPacketBuffers,
                                                         mesh_vpn::home_budget::kGatewayFixedBytes, 64ull << 30);
    EXPECT_TRUE(budget);
    parts.registry = gw::home_forwarder::new_home_forwarder_registry(mtu, *budget, parts.home_token);
    auto built =
        tcpip::stack::build_user_space_stack(mesh_vpn::gateway::egress::gateway_stack_settings(mtu, tcp_ceiling));
    EXPECT_TRUE(built);
    auto port = std::make_shared<tcpip::stack::StackPort>(std::move(built->port));
    parts.runner.emplace(std::move(*built->tcp_runner));
    parts.listener.emplace(std::move(*built->tcp_listener));
    parts.udp.emplace(std::move(*built->udp_socket));
    auto [queries_tx, queries_rx] = platform::runtime::mpsc::channel<gw::GatewayPacket>(gw::kMdnsQueuePackets);
    auto [replies_tx, replies_rx] = platform::runtime::mpsc::channel<gw::GatewayPacket>(gw::kMdnsQueuePackets);
    parts.mdns_queries.emplace(std::move(queries_rx));
    parts.mdns_replies.emplace(std::move(replies_tx));
    parts.gateway = std::make_shared<gw::UserspaceGateway>(std::move(queries_tx), parts.registry, parts.token,
                                                           std::move(port), std::move(replies_rx));
    return parts;
}

}  // namespace korvane::test_support
