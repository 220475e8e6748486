/*
 * Derives the default number of shards from the process's CPU affinity mask, once, on first use.
 */
#include "platform/collections/sharded_map.hpp"

#include <sched.h>

#include <algorithm>

namespace korvane::platform::collections {

namespace {

// The processors this process may run on, as its affinity mask counts them.
std::optional<std::size_t> available_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    const int count = CPU_COUNT(&allowed);
    if (count <= 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

}  // namespace

std::size_t shard_count_for_processors(std::optional<std::size_t> processors) {
    if (!processors || *processors == 0) return 4;
    // Capping at 2^20 first keeps the product and the rounding from overflowing; 6 processors give
    // 24, rounded up to 32.
    return detail::shard_count_from(std::min<std::size_t>(*processors, std::size_t{1} << 20) * 4);
}

std::size_t default_shard_count() {
    static const std::size_t count = shard_count_for_processors(available_processors());
    return count;
}

namespace detail {

std::size_t shard_count_from(std::size_t wanted) {
    // With one shard, `Shards` would shift a 64-bit hash by 64, which is undefined.
    return std::bit_ceil(std::max<std::size_t>(wanted, 2));
}

}  // namespace detail
}  // namespace korvane::platform::collections
