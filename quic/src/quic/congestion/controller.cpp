/*
 * Hands out controller instance numbers from one process-wide atomic counter starting at 1;
 * relaxed order suffices because only uniqueness matters.
 */
#include "quic/congestion/controller.hpp"

#include <atomic>

namespace korvane::quic::congestion {

std::uint64_t CongestionController::next_instance_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace korvane::quic::congestion
