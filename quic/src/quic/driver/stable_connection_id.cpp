/*
 * Hands out connection numbers from one atomic counter, whose increments stay distinct under
 * relaxed ordering.
 */
#include "quic/driver/stable_connection_id.hpp"

#include <atomic>

namespace korvane::quic::driver {

std::uint64_t next_stable_connection_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace korvane::quic::driver
