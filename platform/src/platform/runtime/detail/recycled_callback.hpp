// A move-only `void()` callback whose callable lives in recycled blocks,
// for the completion a select or a wait keeps until it is done: a
// coroutine's continuation is too large for a type-erased function's inline
// storage, and a heap block per wait is what the packet and DNS paths
// cannot afford. `RecycledCallback` takes the thread's recycled blocks, for
// a callback run or dropped on the thread that made it (a select's, on its
// strand); `PooledCallback` takes the wake pool's, for one that another
// thread may run (a `first_of` wait's, resumed by the source that fires).
#pragma once

#include "platform/runtime/detail/block_pool.hpp"

#include <asio/recycling_allocator.hpp>

#include <memory>
#include <utility>

namespace korvane::platform::runtime::detail {

// Each block is given back through a default-made `Allocator`, which must
// reach the pool or cache the block came from.
template <template <class> class Allocator>
class BasicCallback {
public:
    BasicCallback() = default;
    template <class F>
    explicit BasicCallback(F f) {
        Allocator<Impl<F>> alloc;
        Impl<F>* impl = alloc.allocate(1);
        ::new (static_cast<void*>(impl)) Impl<F>(std::move(f));
        impl_ = impl;
    }
    BasicCallback(BasicCallback&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    BasicCallback& operator=(BasicCallback&& other) noexcept {
        if (this != &other) {
            reset();
            impl_ = std::exchange(other.impl_, nullptr);
        }
        return *this;
    }
    ~BasicCallback() { reset(); }

    explicit operator bool() const { return impl_ != nullptr; }

    // Runs the callback once and lets it go: the block is free again before
    // the callable runs, so whatever it resumes can reuse it.
    void operator()() {
        Base* impl = std::exchange(impl_, nullptr);
        impl->run_and_destroy();
    }

    // Lets the callback go without running it.
    void reset() {
        if (Base* impl = std::exchange(impl_, nullptr)) impl->destroy();
    }

private:
    struct Base {
        virtual void run_and_destroy() = 0;
        virtual void destroy() = 0;

    protected:
        ~Base() = default;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run_and_destroy() override {
            F local(std::move(f));
            destroy();
            local();
        }
        void destroy() override {
            Allocator<Impl> alloc;
            this->~Impl();
            alloc.deallocate(this, 1);
        }
        F f;
    };
    Base* impl_ = nullptr;
};

template <class T>
using ThreadRecycling = asio::recycling_allocator<T>;

using RecycledCallback = BasicCallback<ThreadRecycling>;
using PooledCallback = BasicCallback<PoolAllocator>;

}  // namespace korvane::platform::runtime::detail
