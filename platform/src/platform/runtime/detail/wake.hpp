// How a wake-up reaches the task it wakes: its continuation is posted to
// the task's strand. A task's executor is a `Strand` behind an
// `asio::any_io_executor`; posting through the type-erased executor wraps
// the continuation in a function block of its own and ignores the
// handler's allocator, so a wake from another thread cost a heap block or
// two. `post_wake` posts to the strand itself, with the wake pool's
// allocator as the continuation's: the strand's operation and the
// scheduler's operation that runs the strand both come from `wake_pool()`,
// which the waking thread takes from and the woken thread gives back to.
// (A strand that still has work queued as it finishes re-posts its runner
// from the finishing worker's recycled blocks: that block goes between the
// workers, not one way from a notifying thread.)
#pragma once

#include "platform/runtime/detail/block_pool.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace korvane::platform::runtime::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// A wake's callable as Asio sees it: no executor of its own (one would send
// the post through a work dispatcher and the type-erased executor again)
// and, for `PooledRun`, the wake pool's allocator. Asio's strand and
// scheduler allocate their operations for it with that allocator
// (`strand_executor_service::do_execute` and
// `io_context::basic_executor_type::execute` take the allocator the post
// prefers, which is the handler's).
template <class F>
struct PlainRun {
    F f;
    void operator()() { std::move(f)(); }
};
template <class F>
struct PooledRun {
    using allocator_type = PoolAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    F f;
    void operator()() { std::move(f)(); }
};

// The task's strand when `executor` holds one, else null. The type is
// looked at here: Asio 1.22's `any_executor::target` casts whatever it holds.
inline const Strand* strand_of(const asio::any_io_executor& executor) {
    if (!executor || executor.target_type() != typeid(Strand)) return nullptr;
    return executor.target<Strand>();
}

// Runs `f()` on `executor`, never inside this call. `f` may be called from
// the thread that waits or any other.
template <class Executor, class F>
void post_wake(const Executor& executor, F f) {
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (const Strand* strand = strand_of(executor)) {
            asio::post(*strand, PooledRun<F>{std::move(f)});
            return;
        }
    }
    asio::post(executor, PlainRun<F>{std::move(f)});
}

// The same for a wait that completes at once, inside the waiting task: its
// blocks are taken on the task's thread and given back where the strand
// runs next, mostly the same thread, so Asio's recycling serves them.
template <class Executor, class F>
void post_local(const Executor& executor, F f) {
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (const Strand* strand = strand_of(executor)) {
            asio::post(*strand, PlainRun<F>{std::move(f)});
            return;
        }
    }
    asio::post(executor, PlainRun<F>{std::move(f)});
}

}  // namespace korvane::platform::runtime::detail
