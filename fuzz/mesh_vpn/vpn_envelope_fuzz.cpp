// The VPN batch ("RLVP") as the service loop receives it from a relay: the
// decoded packets, encoded again, must decode to the same packets. Seeds:
// batches the encoder writes, from one small packet to the largest batch.
#include <cstdlib>
#include <optional>

#include "harness/round_trip.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;

std::optional<korvane::fuzz::Input> write_batch(const VpnBatchPackets& batch) {
    auto encoded = encode_vpn_batch(batch.packets());
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    const struct {
        std::size_t count;
        std::size_t size;
    } shapes[] = {{1, kMinPacketBytes}, {3, 60}, {2, kMaxPacketBytes}, {kMaxBatchPackets, kMaxPacketBytes}};
    for (const auto& shape : shapes) {
        std::vector<Bytes> packets;
        for (std::size_t i = 0; i < shape.count; ++i) {
            Bytes packet(shape.size, static_cast<std::uint8_t>(i + 1));
            packet[0] = i % 2 == 0 ? 0x45 : 0x60;
            packets.push_back(std::move(packet));
        }
        out.push_back(seed_of(encode_vpn_batch(packets)));
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = decode_vpn_envelope(ByteView(data, size));
    if (!decoded) return 0;
    korvane::fuzz::require(decoded->size() >= 1 && decoded->size() <= kMaxBatchPackets);
    std::size_t total = 0;
    for (const ByteView& packet : decoded->packets()) {
        korvane::fuzz::require(packet.size() >= kMinPacketBytes && packet.size() <= kMaxPacketBytes);
        total += packet.size();
    }
    korvane::fuzz::require(total <= kMaxBatchPacketBytes);
    korvane::fuzz::require_stable(*decoded, write_batch,
                                  [](const korvane::fuzz::Input& bytes) { return decode_vpn_envelope(bytes); });
    return 0;
}
