/*
 * Sorts wakes into forwarded, delayed and dropped with atomics alone, on a scale of microseconds
 * since construction. The lock guards just the hook: wakes share it to make their calls, and
 * install takes it exclusively to swap. Without a hook a wake is counted and nothing more.
 */
#include "mesh_vpn/ui/window/repaint_waker.hpp"

#include <limits>
#include <mutex>

namespace korvane::mesh_vpn::ui::window {

RepaintWaker::RepaintWaker(std::shared_ptr<const platform::runtime::Clock> clock)
    : clock_(std::move(clock)), start_(clock_->now()) {}

void RepaintWaker::install(RepaintHook hook) {
    const bool present = static_cast<bool>(hook.repaint);
    // Waits for hook calls in progress, so the old hook is no longer running once this returns; a
    // hook must not call install itself.
    std::unique_lock lock(hook_mutex_);
    hook_ = std::move(hook);
    installed_.store(present, std::memory_order_release);
}

std::uint64_t RepaintWaker::micros_since_start() const {
    const auto elapsed = clock_->now() - start_;
    if (elapsed.count() <= 0) return 0;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<std::uint64_t>(micros);
}

void RepaintWaker::wake() const {
    wakes_.fetch_add(1, std::memory_order_relaxed);
    if (!installed_.load(std::memory_order_acquire)) return;
    const std::uint64_t now = micros_since_start();
    std::uint64_t last = last_forwarded_.load(std::memory_order_acquire);
    const std::uint64_t since = now > last ? now - last : 0;
    const auto interval = static_cast<std::uint64_t>(kRepaintWakeInterval.count());
    if (since < interval) {
        // Dropped: make sure one repaint follows the window this wake fell
        // into. The first dropped wake of each forwarded window arms it.
        const std::uint64_t key = last + 1;
        if (trailing_for_.exchange(key, std::memory_order_acq_rel) == key) return;
        std::shared_lock lock(hook_mutex_);
        if (hook_.repaint_after) {
            // With the last forward at 1,000,000 and now at 1,100,000, the delay is 150,000.
            hook_.repaint_after(std::chrono::microseconds(interval - since));
        } else if (hook_.repaint) {
            hook_.repaint();
        }
        return;
    }
    // Threads that read the same last value race here; one wins and its repaint serves the others.
    if (!last_forwarded_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
    std::shared_lock lock(hook_mutex_);
    if (hook_.repaint) hook_.repaint();
}

}  // namespace korvane::mesh_vpn::ui::window
