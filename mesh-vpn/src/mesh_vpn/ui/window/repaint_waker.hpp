// The window's one wake-up handler for work outside the UI thread: the
// status hub's observer, the pairing tasks, the camera scanner, the file
// chooser. Each wake is counted; at most one per 250 ms reaches the
// window's repaint hook, so a burst of changes does not flood the event
// loop. A wake dropped inside that window arms one trailing repaint 250 ms
// after the last forwarded one, so the last change of a burst (a final
// "Stopped") is always drawn.
#pragma once

#include "platform/runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

namespace korvane::mesh_vpn::ui::window {

inline constexpr std::chrono::microseconds kRepaintWakeInterval{250'000};

// What the waker calls on the window: a repaint as soon as possible, and a
// repaint after a delay. Both are called from any thread.
struct RepaintHook {
    std::function<void()> repaint;
    std::function<void(std::chrono::microseconds delay)> repaint_after;
};

class RepaintWaker {
public:
    explicit RepaintWaker(std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::system_clock());
    RepaintWaker(const RepaintWaker&) = delete;
    RepaintWaker& operator=(const RepaintWaker&) = delete;

    // Installs (or with empty functions removes) the window's hook.
    void install(RepaintHook hook);
    // Counts the wake and forwards it when the last forwarded one is at
    // least 250 ms old.
    void wake() const;
    std::uint64_t wake_count() const { return wakes_.load(std::memory_order_relaxed); }

private:
    std::uint64_t micros_since_start() const;

    const std::shared_ptr<const platform::runtime::Clock> clock_;
    const platform::runtime::Instant start_;
    mutable std::atomic<std::uint64_t> wakes_{0};
    std::atomic<bool> installed_{false};
    mutable std::atomic<std::uint64_t> last_forwarded_{0};
    // The forwarded time (plus one, so that 0 means none) whose trailing
    // repaint is armed.
    mutable std::atomic<std::uint64_t> trailing_for_{0};
    mutable std::shared_mutex hook_mutex_;
    RepaintHook hook_;
};

// A waker shared by the window and its background tasks; waking through
// the handle by value behaves as through the waker.
using RepaintWakerHandle = std::shared_ptr<RepaintWaker>;
inline void wake(const RepaintWakerHandle& waker) {
    if (waker) waker->wake();
}

}  // namespace korvane::mesh_vpn::ui::window
