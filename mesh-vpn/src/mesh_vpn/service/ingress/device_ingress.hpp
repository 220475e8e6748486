// The device ingress: the start of the outbound packet path. One task per
// VPN service takes one packet at a time from the service's packet device
// (the TUN device, or the Home forwarders' egress queue of the user-space
// gateway; with no device it only waits for shutdown), checks it against
// the device's MTU, lets the local tunnel policy choose the peer it is for
// (or refuse it), marks DNS packets for the DNS class, keys it by flow and
// offers it to the outbound flow queue.
//
// Every dropped packet is counted once at the status hub; the warnings
// "local tunnel packet dropped" and "local tunnel policy drop" share one
// limiter, so together they are written at most once a second, each with
// the number of drops since the previous warning. A TUN packet is copied
// once, from the task's 65,535-byte read buffer into an owned buffer of its
// exact length; a gateway packet is moved, never copied.
//
// The task ends with success on shutdown (raced against the next packet
// with a random first branch) and with the error of a failed device read or
// a failed queue.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/ingress/payload_pool.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::ingress {

using errors::ServiceError;

inline constexpr std::size_t kReadBufferBytes = 65'535;
inline constexpr std::string_view kPacketDroppedText = "local tunnel packet dropped";
inline constexpr std::string_view kPolicyDropText = "local tunnel policy drop";
inline constexpr std::string_view kGatewayQueueClosedText = "gateway packet queue closed";

// The handles a device supplies with each packet; they travel with it into
// its batch.
struct PacketHandles {
    std::optional<queue::QueueAuthorization> authorization;
    queue::ForwardingHandle forwarding;
};

// The local tunnel policy: the peer a checked packet is for, or the reason
// it may not leave. It may wait.
class LocalTunnelPolicy {
public:
    virtual ~LocalTunnelPolicy() = default;
    virtual platform::runtime::Task<std::expected<queue::Destination, ServiceError>> admit(
        const packets::ParsedTunnelPacket& packet, const PacketHandles& handles) = 0;
};

// The TUN device and the authorization pair it holds now (none for a
// device outside a Home session).
struct TunIngress {
    std::shared_ptr<tun::TunDevice> device;
    std::function<PacketHandles()> current_handles;
};

// The packets the user-space gateway produces for admitted clients, each
// with the authorization its forwarder checked it under.
struct GatewayIngress {
    platform::runtime::mpsc::Receiver<userspace_gateway::home_forwarder::stack::HomeEgressMessage> egress;
};

// One packet a gateway reads for its clients: its bytes and, for a Home
// client's packet, the authorization it must be sent under.
struct GatewayOutboundPacket {
    queue::Bytes packet;
    std::optional<mesh_vpn::admission::home_authorization::HomeAuthorization> authorization;
};

// A gateway that reads its own packets for the clients (its stack's output
// as well as its Home forwarders'); an error ends the ingress.
class GatewayPacketSource {
public:
    virtual ~GatewayPacketSource() = default;
    virtual platform::runtime::Task<std::expected<GatewayOutboundPacket, ServiceError>> next_packet() = 0;
    // A packet the gateway holds right now, taken without waiting; none
    // when it has none ready (the ingress then waits on `next_packet`, which
    // also reports the source's end). Under load most packets come this
    // way, so the ingress makes no wait per packet.
    virtual std::optional<std::expected<GatewayOutboundPacket, ServiceError>> try_next_packet() { return std::nullopt; }
};

struct GatewaySourceIngress {
    std::shared_ptr<GatewayPacketSource> source;
};

// No packet device: the task only waits for shutdown.
struct NoIngress {};

using IngressDevice = std::variant<TunIngress, GatewayIngress, NoIngress, GatewaySourceIngress>;

struct DeviceIngress {
    IngressDevice device;
    std::shared_ptr<LocalTunnelPolicy> policy;
    std::shared_ptr<queue::VpnOutboundQueue> queue;
    platform::runtime::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    std::uint16_t mtu = 0;
    // Buffers for TUN packets, given back by the batch sender; without one
    // each packet gets a buffer of its own.
    std::shared_ptr<PayloadPool> payloads;
    // The instants of the drop-warning limiter.
    std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::system_clock();
};

platform::runtime::Task<std::expected<void, ServiceError>> run_device_ingress(DeviceIngress ingress);

// Waits for one packet and gives a view of it inside `buffer`; Tun "packet
// read failed: {}" on any error but would-block.
platform::runtime::Task<std::expected<std::span<const std::uint8_t>, ServiceError>> read_tun_packet(
    tun::TunDevice& device, std::span<std::uint8_t> buffer);

// Writes one whole packet; Tun "packet write failed: {}" or "short packet
// write: {written}/{length}".
platform::runtime::Task<std::expected<void, ServiceError>> write_tun_packet(tun::TunDevice& device,
                                                                            std::span<const std::uint8_t> packet);

// The write loop over any device with `write_once` and `wait_writable`.
template <class Device>
platform::runtime::Task<std::expected<void, ServiceError>> write_device_packet(Device& device,
                                                                               std::span<const std::uint8_t> packet);

// True when `now` is at or past `next`, which then moves to now + 1 s.
bool local_drop_log_due(platform::runtime::Instant& next, platform::runtime::Instant now);

ServiceError packet_write_failed(int error_number);
ServiceError short_packet_write(std::size_t written, std::size_t length);
bool device_would_block(int error_number);

template <class Device>
platform::runtime::Task<std::expected<void, ServiceError>> write_device_packet(Device& device,
                                                                               std::span<const std::uint8_t> packet) {
    for (;;) {
        const long put = device.write_once(packet);
        if (put < 0) {
            const int error_number = errno;
            if (!device_would_block(error_number)) co_return std::unexpected(packet_write_failed(error_number));
            co_await device.wait_writable();
            continue;
        }
        if (static_cast<std::size_t>(put) < packet.size())
            co_return std::unexpected(short_packet_write(static_cast<std::size_t>(put), packet.size()));
        co_return std::expected<void, ServiceError>{};
    }
}

}  // namespace korvane::mesh_vpn::service::ingress
