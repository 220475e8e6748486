// Test helper: an outbound queue on a manual clock with a status hub, and
// UDP packets of a chosen size, flow, destination, class and ECN field,
// keyed by the real tunnel checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/clock.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::queue::testing {

struct PacketShape {
    std::string destination = "peer-a";
    // The UDP source port: one flow per port.
    std::uint16_t flow = 1000;
    // Whole IPv4 packet, at least 28 bytes.
    std::size_t bytes = 40;
    QueueClass queue_class = QueueClass::General;
    // The ECN field (low two bits of byte 1).
    std::uint8_t ecn = 0;
    std::optional<QueueAuthorization> authorization = std::nullopt;
};

inline Bytes udp_packet(std::uint16_t source_port, std::size_t bytes, std::uint8_t ecn) {
    auto packet = test_support::ipv4_packet("10.9.0.1", "10.9.0.2", 17,
                                            test_support::udp_datagram(source_port, 9000, bytes - 28));
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0xfc) | (ecn & 0x03));
    test_support::seal_ipv4_checksum(packet);
    return packet;
}

inline OutboundVpnPacket outbound_packet(const PacketShape& shape, platform::runtime::Instant offered_at) {
    OutboundVpnPacket packet;
    packet.payload = udp_packet(shape.flow, shape.bytes, shape.ecn);
    const auto parsed = packets::parse_tunnel_packet(packet.payload, 9000, packets::PacketOrigin::LocalDevice);
    EXPECT_TRUE(parsed.has_value());
    if (parsed) packet.flow = packets::packet_flow_key(*parsed);
    packet.offered_at = offered_at;
    packet.destination = std::make_shared<const Bytes>(shape.destination.begin(), shape.destination.end());
    packet.authorization = shape.authorization;
    packet.queue_class = shape.queue_class;
    return packet;
}

// The UDP source port of a selected packet: which flow it came from.
inline std::uint16_t flow_of(const Bytes& packet) {
    return static_cast<std::uint16_t>(packet[20] << 8 | packet[21]);
}

class QueueFixture : public ::testing::Test {
protected:
    explicit QueueFixture(std::uint16_t mtu = 1500) : mtu_(mtu) {}

    void SetUp() override {
        auto made = new_vpn_outbound_queue(mtu_, clock);
        ASSERT_TRUE(made.has_value());
        queue = std::move(*made);
    }

    // Offers `count` packets like `shape` at the clock's now; the packets
    // the queue discarded.
    std::uint64_t offer(const PacketShape& shape, std::size_t count = 1) {
        std::uint64_t discarded = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto result = enqueue_vpn_packet(*queue, outbound_packet(shape, clock->now()));
            EXPECT_TRUE(result.has_value());
            if (result) discarded += *result;
        }
        return discarded;
    }

    std::optional<SelectedBatch> take(QueueClass queue_class = QueueClass::General) {
        auto taken = take_vpn_batch(queue, queue_class, hub);
        EXPECT_TRUE(taken.has_value());
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }

    // Takes one batch and releases it as delivered; its packet count.
    std::size_t take_delivered(QueueClass queue_class = QueueClass::General) {
        auto batch = take(queue_class);
        if (!batch) return 0;
        batch->set_delivered(true);
        return batch->packet_count();
    }

    QueueSnapshot counters() {
        auto snapshot = vpn_queue_snapshot(*queue);
        EXPECT_TRUE(snapshot.has_value());
        return snapshot ? *snapshot : QueueSnapshot{};
    }

    std::uint64_t hub_drops() const { return telemetry::read_status_snapshot(*hub).packets_dropped; }

    std::uint16_t mtu_;
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub(clock);
    std::shared_ptr<VpnOutboundQueue> queue;
};

}  // namespace korvane::mesh_vpn::service::queue::testing
