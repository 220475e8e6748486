#include "platform/collections/sharded_map.hpp"

#include <algorithm>
#include <thread>

namespace korvane::platform::collections {

std::size_t default_shard_count() {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return detail::shard_count_from(processors * 4);
}

namespace detail {

std::size_t shard_count_from(std::size_t wanted) {
    return std::bit_ceil(std::max<std::size_t>(wanted, 2));
}

}  // namespace detail
}  // namespace korvane::platform::collections
