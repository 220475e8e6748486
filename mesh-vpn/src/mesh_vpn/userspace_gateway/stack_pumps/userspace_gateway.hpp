// The user-space gateway of a VPN host: one record per gateway start,
// shared by reference count between the service's packet loop, its device
// ingress task and the Home admission workers.
//
// It holds the gateway's one user-space stack (shared by every classic
// client and every Home client on the shared device path), the two queues
// to and from the multicast-DNS bridge, the Home forwarding context (the
// Home forwarders' table and their common egress queue) and the gateway's
// token. The stack's port has two doors that may be used at once: the
// inbound door behind the ingress lock (one client packet enters at a
// time) and the outbound door, with the bridge's reply queue, behind the
// egress lock (one reader at a time).
//
// `GatewayRunEnd` is how a task the gateway cannot do without (the stack's
// TCP runner, the UDP side) ends the whole gateway run: the first such end
// is kept and the run's token cancelled, so the service stops and the
// gateway start returns that error for its caller to start again.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "tcpip/stack/stack_port.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

using errors::ServiceError;
using GatewayPacket = std::vector<std::uint8_t>;

// Capacity of the queue of clients' multicast-DNS queries to the bridge
// and of the bridge's reply queue.
inline constexpr std::size_t kMdnsQueuePackets = 512;

inline constexpr std::string_view kGatewayLogTarget = "mesh_vpn::userspace_gateway";

// The first fatal end of one gateway run.
class GatewayRunEnd {
public:
    explicit GatewayRunEnd(platform::runtime::CancellationToken run) : run_(std::move(run)) {}

    // Keeps `error` unless an earlier end was kept, then cancels the run.
    void end(ServiceError error);
    std::optional<ServiceError> error() const;
    const platform::runtime::CancellationToken& token() const { return run_; }

private:
    platform::runtime::CancellationToken run_;
    mutable std::mutex mutex_;
    std::optional<ServiceError> error_;
};

// The stack's inbound door; only one client packet enters at a time.
struct GatewayIngressDoor {
    platform::runtime::Semaphore lock{1};
    std::shared_ptr<tcpip::stack::StackPort> port;
};

// The stack's outbound door and the bridge's replies; one reader at a
// time. The reply receiver is gone once the bridge has closed its queue.
struct GatewayEgressDoor {
    platform::runtime::Semaphore lock{1};
    std::shared_ptr<tcpip::stack::StackPort> port;
    std::optional<platform::runtime::mpsc::Receiver<GatewayPacket>> mdns_replies;
};

// The record the packet loop writes clients' packets through
// (`GatewayPacketTargets`): a multicast-DNS query goes on the bridge's
// queue, any other packet into the stack, each waiting for room rather
// than dropped, each giving way to the gateway's token ("userspace gateway
// cancelled"), which is looked at first whenever it races a ready step.
struct UserspaceGateway final : GatewayPacketTargets {
    UserspaceGateway(platform::runtime::mpsc::Sender<GatewayPacket> mdns_queries,
                     std::shared_ptr<home_forwarder::HomeForwarderRegistry> forwarders,
                     platform::runtime::CancellationToken token, std::shared_ptr<tcpip::stack::StackPort> port,
                     std::optional<platform::runtime::mpsc::Receiver<GatewayPacket>> mdns_replies);
    UserspaceGateway(const UserspaceGateway&) = delete;
    UserspaceGateway& operator=(const UserspaceGateway&) = delete;

    // Under the ingress lock: ready, hand over, flush; "userspace stack
    // ingress failed: {error}" when the stack refuses the packet.
    platform::runtime::Task<std::expected<void, ServiceError>> send_to_stack(GatewayPacket packet) override;
    // "userspace gateway mDNS queue closed" once the bridge has ended.
    platform::runtime::Task<std::expected<void, ServiceError>> send_to_mdns_bridge(GatewayPacket packet) override;
    std::expected<home_forwarder::HomeForwarderPtr, ServiceError> find_home_forwarder(
        const home_forwarder::HomeForwarderKey& key) override;

    // Clients' multicast-DNS queries, to the bridge.
    platform::runtime::mpsc::Sender<GatewayPacket> mdns_query_sender;
    // The Home forwarding context.
    std::shared_ptr<home_forwarder::HomeForwarderRegistry> home_forwarders;
    // The gateway's token: the gateway waits on it and never fires it.
    platform::runtime::CancellationToken shutdown;
    GatewayIngressDoor ingress;
    GatewayEgressDoor egress;
};

using UserspaceGatewayPtr = std::shared_ptr<UserspaceGateway>;

}  // namespace korvane::mesh_vpn::userspace_gateway
