// Packet buffers shared by the device ingress and the batch sender of one
// service: the ingress copies each packet read from the TUN device into a
// buffer taken here, the batch sender gives the buffers back once their
// batch is encoded and the outbound queue those of the packets it discards,
// so a steady packet flow allocates no buffer per packet, drops or not.
// A copy allocates only when no buffer is free: when more packets are held
// at once between their read and their batch's encoding than ever before
// (the queue bounds that number, so the pool stops growing), or when
// buffers went missing (a batching task run without the pool frees its
// packets' buffers). At most `limit` free buffers are kept; beyond that a
// returned buffer is freed. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace korvane::mesh_vpn::service::ingress {

class PayloadPool {
public:
    // Capacity reserved in a new buffer, and how many free buffers are kept.
    PayloadPool(std::size_t buffer_bytes, std::size_t limit) : buffer_bytes_(buffer_bytes), limit_(limit) {
        free_.reserve(limit);
    }

    // A buffer holding a copy of `bytes`.
    std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes);
    void give_back(std::vector<std::uint8_t> buffer);
    std::size_t free_buffers() const;

private:
    const std::size_t buffer_bytes_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace korvane::mesh_vpn::service::ingress
