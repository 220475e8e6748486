#include "mesh_vpn/vpn_messages/vpn_batch.hpp"

#include <string>

#include "mesh_vpn/vpn_messages/schema/generated/vpn_batch_bfbs_generated.h"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_batch_generated.h"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace {

namespace fb = flatbuffers;
using errors::protocol_error;
using errors::ServiceError;

const wire::BufferFormat& batch_format() {
    static const auto format =
        wire::BufferFormat::embedded<schema::VpnBatchBinarySchema>("korvane.mesh_vpn.vpn_messages.schema.VpnBatch");
    return format;
}

std::unexpected<ServiceError> packet_count_error() {
    return protocol_error("VPN batch must contain 1-" + std::to_string(kMaxBatchPackets) + " packets");
}

std::unexpected<ServiceError> packet_length_error(std::size_t length) {
    return protocol_error("VPN packet length " + std::to_string(length) + " is invalid");
}

std::unexpected<ServiceError> payload_limit_error() {
    return protocol_error("VPN batch payload exceeds hard limit");
}

std::unexpected<ServiceError> encoded_limit_error() {
    return protocol_error("encoded VPN batch exceeds hard limit");
}

// The count, length and sum rules both directions apply, in packet order.
template <class Packet>
std::expected<std::size_t, ServiceError> check_packets(std::span<const Packet> packets) {
    if (packets.empty() || packets.size() > kMaxBatchPackets) return packet_count_error();
    std::size_t sum = 0;
    for (const auto& packet : packets) {
        if (packet.size() < kMinPacketBytes || packet.size() > kMaxPacketBytes)
            return packet_length_error(packet.size());
        sum += packet.size();
        if (sum > kMaxBatchPacketBytes) return payload_limit_error();
    }
    return sum;
}

template <class Packet>
std::expected<std::size_t, ServiceError> check_estimate(std::span<const Packet> packets) {
    auto sum = check_packets(packets);
    if (!sum) return std::unexpected(std::move(sum.error()));
    const std::size_t estimate = *sum + 32 * packets.size() + 64;
    if (estimate > kMaxBatchBytes) return encoded_limit_error();
    return estimate;
}

// Builds the batch of checked `packets` in `builder` (empty); the finished
// bytes stay in the builder.
template <class Packet>
std::expected<void, ServiceError> build_in(fb::FlatBufferBuilder& builder, std::span<const Packet> packets) {
    std::array<fb::Offset<schema::VpnPacket>, kMaxBatchPackets> tables;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto data = builder.CreateVector(packets[i].data(), packets[i].size());
        tables[i] = schema::CreateVpnPacket(builder, data);
    }
    const auto list = builder.CreateVector(tables.data(), packets.size());
    builder.Finish(schema::CreateVpnBatch(builder, list), schema::VpnBatchIdentifier());
    if (builder.GetSize() > kMaxBatchBytes) return encoded_limit_error();
    return {};
}

// The same, copied out.
template <class Packet>
std::expected<Bytes, ServiceError> build_packets(fb::FlatBufferBuilder& builder, std::span<const Packet> packets) {
    if (auto built = build_in(builder, packets); !built) return std::unexpected(std::move(built.error()));
    return copy_finished(builder);
}

template <class Packet>
std::expected<Bytes, ServiceError> encode_packets(std::span<const Packet> packets) {
    auto estimate = check_estimate(packets);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    fb::FlatBufferBuilder builder(*estimate);
    return build_packets(builder, packets);
}

}  // namespace

std::expected<Bytes, ServiceError> encode_vpn_batch(std::span<const ByteView> packets) {
    return encode_packets(packets);
}

std::expected<Bytes, ServiceError> encode_vpn_batch(std::span<const Bytes> packets) {
    return encode_packets(packets);
}

std::expected<Bytes, ServiceError> VpnBatchEncoder::encode(std::span<const Bytes> packets) {
    auto estimate = check_estimate(packets);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    std::lock_guard lock(mutex_);
    // Clear keeps the buffer the builder grew to.
    builder_.Clear();
    return build_packets(builder_, packets);
}

std::expected<void, ServiceError> VpnBatchEncoder::encode_into(std::span<const Bytes> packets, Bytes& out) {
    out.clear();
    auto estimate = check_estimate(packets);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    std::lock_guard lock(mutex_);
    builder_.Clear();
    if (auto built = build_in(builder_, packets); !built) return std::unexpected(std::move(built.error()));
    // Within the capacity `out` kept from earlier batches: no allocation.
    out.assign(builder_.GetBufferPointer(), builder_.GetBufferPointer() + builder_.GetSize());
    return {};
}

std::expected<VpnBatchPackets, ServiceError> decode_vpn_envelope(ByteView payload) {
    if (payload.size() > kMaxBatchBytes || !has_file_identifier(payload, kVpnBatchIdentifier)) {
        return protocol_error("invalid or oversized VPN batch");
    }
    // Only offsets and byte vectors: 4-byte alignment reads every field.
    auto verified = wire::verify_root_at<schema::VpnBatch>(batch_format(), payload, wire::kVerifyBaseAlignment,
                                                           kVpnBatchVerifyLimits);
    if (!verified) return protocol_error("malformed VPN batch: " + fault_text(verified.error()));

    const auto& list = *verified->root().packets();
    if (list.size() == 0 || list.size() > kMaxBatchPackets) return packet_count_error();
    VpnBatchPackets out;
    std::size_t sum = 0;
    for (fb::uoffset_t i = 0; i < list.size(); ++i) {
        const auto* data = list.Get(i)->data();
        if (data->size() < kMinPacketBytes || data->size() > kMaxPacketBytes) return packet_length_error(data->size());
        sum += data->size();
        if (sum > kMaxBatchPacketBytes) return payload_limit_error();
        out.packets_[i] = ByteView(data->data(), data->size());
    }
    out.count_ = list.size();
    out.storage_ = verified->storage();
    return out;
}

}  // namespace korvane::mesh_vpn::vpn_messages
