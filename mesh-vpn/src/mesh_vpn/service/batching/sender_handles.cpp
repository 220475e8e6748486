#include "mesh_vpn/service/batching/sender_handles.hpp"

namespace korvane::mesh_vpn::service::batching {

bool sender_retry_gate(std::atomic<std::uint64_t>& stamp, bool attached, std::uint64_t now_ms) {
    const std::uint64_t limit = attached ? kAttachedRetryLimitMs : kRetryLimitMs;
    std::uint64_t seen = stamp.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kNoRetryStamp) return true;
        const std::uint64_t elapsed = now_ms >= seen ? now_ms - seen : 0;
        if (elapsed < limit) return false;
        if (stamp.compare_exchange_weak(seen, kNoRetryStamp, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

}  // namespace korvane::mesh_vpn::service::batching
