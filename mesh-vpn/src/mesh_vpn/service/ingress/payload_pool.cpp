#include "mesh_vpn/service/ingress/payload_pool.hpp"

#include <algorithm>
#include <utility>

namespace korvane::mesh_vpn::service::ingress {

std::vector<std::uint8_t> PayloadPool::copy_of(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (buffer.capacity() < bytes.size()) buffer.reserve(std::max(buffer_bytes_, bytes.size()));
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
}

void PayloadPool::give_back(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < limit_) free_.push_back(std::move(buffer));
}

std::size_t PayloadPool::free_buffers() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace korvane::mesh_vpn::service::ingress
