// The one road from the relay client into the application. Every callback
// (a listener's event or log line, a receive handler taking a message) is
// queued as an event job; one dispatcher task per network manager runs the
// jobs one at a time, in the order they were accepted, each in a task of its
// own, so a callback that blocks only delays the callbacks queued behind it
// and one that throws or is cancelled is counted and forgotten. Producers
// never wait: while the 4,096 places of the queue are taken, or once the
// dispatcher has ended, a job is dropped unrun and counted. The dispatcher
// ends when every handle is gone and the jobs queued before are done.
#pragma once

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::corvat::events {

namespace runtime = platform::runtime;

inline constexpr std::size_t kEventQueueCapacity = 4096;

// Called once by the dispatcher, which then waits for the task it returns.
// What it captures (the listener, the data it hands over) goes with it.
using EventJob = std::move_only_function<runtime::Task<void>()>;

// Shared by every handle and the dispatcher task; only ever incremented.
struct EventDispatcherCounters {
    // Jobs refused because the queue was full or closed.
    std::atomic<std::uint64_t> dropped{0};
    // Jobs whose task threw or was cancelled.
    std::atomic<std::uint64_t> failed{0};
};

// What producers hold. Copies share the queue and the counters; the queue
// stays open while any copy lives.
struct EventDispatcher {
    runtime::mpsc::Sender<EventJob> sender;
    std::shared_ptr<EventDispatcherCounters> counters;
};

// Starts the dispatcher task on `runtime` and hands back its first handle.
EventDispatcher spawn_event_dispatcher(const runtime::Handle& runtime);

// Queues `job` without waiting; false, with `dropped` counted, when the
// queue is full or the dispatcher has ended. Any task or thread may call it.
bool dispatch_event(EventDispatcher& dispatcher, EventJob job);

// The same for a callback that returns at once, such as a listener's call.
template <class F>
requires std::invocable<F&> && std::is_void_v<std::invoke_result_t<F&>>
bool dispatch_event(EventDispatcher& dispatcher, F callback) {
    return dispatch_event(dispatcher, EventJob([callback = std::move(callback)]() mutable -> runtime::Task<void> {
                              callback();
                              co_return;
                          }));
}

// The dispatcher task: takes one job at a time, runs it as a task of its own
// on the current runtime and waits for that task before the next.
runtime::Task<void> run_event_dispatcher(runtime::mpsc::Receiver<EventJob> receiver,
                                         std::shared_ptr<EventDispatcherCounters> counters);

}  // namespace korvane::corvat::events
