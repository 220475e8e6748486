// Objects from the runtime's wake pool, for those that one thread makes and
// another may be the last to let go of: a task's control and join cell, a
// notifier's state, a wait's state, what a blocking job shares with the task
// that waits for it. The pool's free lists are shared by all threads, so such
// a block costs no heap allocation in the steady state wherever it ends.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"

#include <cstddef>

namespace korvane::platform::runtime {

// The largest block the pool keeps; a larger request goes to the heap.
inline constexpr std::size_t kLargestPooledBlock = detail::BlockPool::kLargestBlock;

// A standard allocator over the wake pool, for containers whose blocks move
// between threads in the same way.
template <class T>
using PooledAllocator = detail::PoolAllocator<T>;

// `std::make_shared`, with the object and its counts in one block of the
// wake pool.
using detail::make_pooled_shared;

}  // namespace korvane::platform::runtime
