// The VPN batch ("RLVP"): one to 32 IP packets that the two ends of a VPN
// session send each other as the payload of one relay delivery. The batch
// sender encodes every outgoing batch; the service loop decodes every
// incoming one, and the decoded packets are views into the received payload.
// Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::mesh_vpn::vpn_messages {

inline constexpr std::string_view kVpnBatchIdentifier = "RLVP";
inline constexpr std::size_t kMaxBatchPackets = 32;
inline constexpr std::size_t kMinPacketBytes = 20;
inline constexpr std::size_t kMaxPacketBytes = 1500;
// Packet bytes of one batch, summed.
inline constexpr std::size_t kMaxBatchPacketBytes = 49'152;
// Whole encoded batch.
inline constexpr std::size_t kMaxBatchBytes = 65'536;
// Root and one table per packet.
inline constexpr wire::VerifyLimits kVpnBatchVerifyLimits{
    .max_depth = 4, .max_tables = 33, .max_apparent_size = kMaxBatchBytes};

// The finished "RLVP" buffer of `packets` (1 to 32 packets of 20 to 1,500
// bytes, at most 49,152 bytes together).
std::expected<Bytes, errors::ServiceError> encode_vpn_batch(std::span<const ByteView> packets);
std::expected<Bytes, errors::ServiceError> encode_vpn_batch(std::span<const Bytes> packets);

// The same encoding with one builder kept from batch to batch. `encode`
// allocates only each finished message; `encode_into` writes the finished
// message over `out`, so a sender that keeps its buffers allocates nothing
// once they have grown to its batches' size (on a refusal `out` is left
// empty). Safe from any thread (one batch at a time); one per batching task.
class VpnBatchEncoder {
public:
    std::expected<Bytes, errors::ServiceError> encode(std::span<const Bytes> packets);
    std::expected<void, errors::ServiceError> encode_into(std::span<const Bytes> packets, Bytes& out);

private:
    std::mutex mutex_;
    // As large as a batch may be, from the start: a builder grown to each
    // batch larger than the ones before took a heap block whenever the
    // traffic reached a new batch size.
    flatbuffers::FlatBufferBuilder builder_{kMaxBatchBytes};
};

// The packets of a decoded batch, in buffer order. They point into the
// received payload, which must outlive this value; only a payload whose
// first byte is not 4-byte aligned is copied first (into storage this value
// keeps).
class VpnBatchPackets {
public:
    std::span<const ByteView> packets() const { return {packets_.data(), count_}; }
    std::size_t size() const { return count_; }
    const ByteView& operator[](std::size_t index) const { return packets_[index]; }
    // True when the packets point into a private copy of a misaligned payload.
    bool is_copy() const { return storage_.is_copy(); }

private:
    friend std::expected<VpnBatchPackets, errors::ServiceError> decode_vpn_envelope(ByteView payload);
    wire::AlignedBytes storage_;
    std::array<ByteView, kMaxBatchPackets> packets_{};
    std::size_t count_ = 0;
};

// Verifies a received "RLVP" payload and gives its packets as views.
std::expected<VpnBatchPackets, errors::ServiceError> decode_vpn_envelope(ByteView payload);

}  // namespace korvane::mesh_vpn::vpn_messages
