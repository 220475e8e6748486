// The outbound flow queue on the packet path: offering packets and taking
// them out again in batches (released as delivered at once), per packet, at
// 1 flow and at 256 flows of one destination. Targets: no allocation per
// offered packet (allocations_per_packet, payload buffers recycled as the
// device ingress would); time per packet is items_per_second. QueueMemory
// reports the storage a queue keeps for its life (fixed_bytes) and the
// bound on its payload bytes (payload_bound_bytes) for MTU 1,280 and 1,500.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace {

using namespace korvane::mesh_vpn::service;
using namespace korvane::mesh_vpn::service::queue;

constexpr std::size_t kPacketBytes = 1200;

// A UDP packet from 10.77.0.2:`port` to 192.168.1.20:443.
Bytes udp_packet(std::uint16_t port) {
    Bytes packet(kPacketBytes, 0xa5);
    std::fill(packet.begin(), packet.begin() + 28, 0);
    packet[0] = 0x45;
    packet[2] = kPacketBytes >> 8;
    packet[3] = kPacketBytes & 0xff;
    packet[8] = 64;
    packet[9] = 17;
    const std::uint8_t addresses[] = {10, 77, 0, 2, 192, 168, 1, 20};
    std::memcpy(packet.data() + 12, addresses, 8);
    const auto sum = korvane::tcpip::ip_wire::internet_checksum(std::span<const std::uint8_t>(packet).first(20));
    packet[10] = static_cast<std::uint8_t>(~sum >> 8);
    packet[11] = static_cast<std::uint8_t>(~sum);
    packet[20] = static_cast<std::uint8_t>(port >> 8);
    packet[21] = static_cast<std::uint8_t>(port);
    packet[22] = 443 >> 8;
    packet[23] = 443 & 0xff;
    packet[24] = (kPacketBytes - 20) >> 8;
    packet[25] = (kPacketBytes - 20) & 0xff;
    return packet;
}

void OfferAndTake(benchmark::State& state) {
    const auto flows = static_cast<std::uint16_t>(state.range(0));
    // Enough packets per round for whole batches of every flow.
    const std::size_t per_round = std::max<std::size_t>(flows, 32);
    auto hub = korvane::mesh_vpn::telemetry::new_status_hub();
    auto queue = *new_vpn_outbound_queue(1500);
    const auto clock = korvane::platform::runtime::system_clock();
    const Destination destination = std::make_shared<const Bytes>(Bytes(32, 0x42));

    std::vector<packets::FlowKey> keys;
    std::vector<Bytes> buffers;
    for (std::uint16_t flow = 0; flow < flows; ++flow) {
        Bytes packet = udp_packet(static_cast<std::uint16_t>(40000 + flow));
        keys.push_back(
            packets::packet_flow_key(*packets::parse_tunnel_packet(packet, 1500, packets::PacketOrigin::LocalDevice)));
    }
    for (std::size_t i = 0; i < per_round; ++i)
        buffers.push_back(udp_packet(static_cast<std::uint16_t>(40000 + i % flows)));

    std::uint64_t packets = 0;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        for (std::size_t i = 0; i < per_round; ++i) {
            OutboundVpnPacket packet;
            packet.payload = std::move(buffers[i]);
            packet.offered_at = clock->now();
            packet.destination = destination;
            packet.flow = keys[i % flows];
            auto discarded = enqueue_vpn_packet(*queue, std::move(packet));
            benchmark::DoNotOptimize(discarded);
        }
        std::size_t back = 0;
        while (auto batch = *take_vpn_batch(queue, QueueClass::General, hub)) {
            for (auto& payload : batch->payloads())
                buffers[back++] = std::move(payload);
            batch->set_delivered(true);
        }
        if (back != per_round) state.SkipWithError("packets were dropped");
        packets += per_round;
    }
    state.counters["allocations_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(packets);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(OfferAndTake)->ArgName("flows")->Arg(1)->Arg(256);

void QueueMemory(benchmark::State& state) {
    const auto mtu = static_cast<std::uint16_t>(state.range(0));
    auto queue = *new_vpn_outbound_queue(mtu);
    for (auto _ : state)
        benchmark::DoNotOptimize(vpn_queue_storage_bytes(*queue));
    state.counters["fixed_bytes"] = static_cast<double>(vpn_queue_storage_bytes(*queue));
    state.counters["payload_bound_bytes"] = static_cast<double>(std::size_t{mtu} * kPacketSlots);
}
BENCHMARK(QueueMemory)->ArgName("mtu")->Arg(1280)->Arg(1500);

}  // namespace
