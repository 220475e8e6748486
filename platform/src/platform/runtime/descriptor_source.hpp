// A descriptor becoming readable or writable as a source of `first_of`, so
// a loop that reads a device until it would block can race the device
// against its stop signal without a coroutine per wait. It reports
// readiness only: the loop then reads (or writes) and, should the
// descriptor still block, waits again.
//
// The reactor's wait operation takes its block from the wake pool, since
// the thread that runs the reactor, not the waiting one, gives it back;
// the handler runs there and resumes the waiting task as any source does.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/detail/wait_source.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/posix/descriptor.hpp>

#include <atomic>
#include <memory>
#include <system_error>

namespace korvane::platform::runtime {

namespace detail {

class DescriptorSource {
public:
    DescriptorSource(asio::posix::descriptor& descriptor, asio::posix::descriptor_base::wait_type wait)
        : descriptor_(&descriptor), wait_(wait) {}
    DescriptorSource(DescriptorSource&& other) noexcept : descriptor_(other.descriptor_), wait_(other.wait_) {}
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;

    bool arm(const WaitArm& arm) {
        descriptor_->async_wait(wait_, asio::bind_cancellation_slot(signal_.slot(), Ready{arm.core, this, arm.index}));
        return false;
    }
    // The wait is cancelled on its own: other operations on the descriptor
    // (a writer's wait beside a reader's) go on. Only an armed source is
    // disarmed.
    void disarm() {
        if (!fired_.load(std::memory_order_acquire)) signal_.emit(asio::cancellation_type::total);
    }
    bool fired() { return fired_.load(std::memory_order_acquire); }
    void won() {}
    void give_back() {}

private:
    // Holds the wait's state, and so this source, until it has run.
    struct Ready {
        using allocator_type = PoolAllocator<void>;
        allocator_type get_allocator() const noexcept { return {}; }
        std::shared_ptr<FirstOfCore> core;
        DescriptorSource* source;
        std::size_t index;
        void operator()(std::error_code error) {
            if (error) return;
            source->fired_.store(true, std::memory_order_release);
            core->fire(index);
        }
    };

    asio::posix::descriptor* descriptor_;
    asio::posix::descriptor_base::wait_type wait_;
    asio::cancellation_signal signal_;
    std::atomic<bool> fired_{false};
};

}  // namespace detail

// `descriptor` must stay open while the wait is armed.
inline detail::DescriptorSource descriptor_source(asio::posix::descriptor& descriptor,
                                                  asio::posix::descriptor_base::wait_type wait) {
    return detail::DescriptorSource(descriptor, wait);
}

}  // namespace korvane::platform::runtime
