#include "corvat/events/event_dispatcher.hpp"

namespace korvane::corvat::events {

namespace {

// Keeps the job (and what it captured) alive for as long as its task runs.
runtime::Task<void> run_event_job(EventJob job) {
    co_await job();
}

}  // namespace

EventDispatcher spawn_event_dispatcher(const runtime::Handle& runtime) {
    auto [sender, receiver] = runtime::mpsc::channel<EventJob>(kEventQueueCapacity);
    auto counters = std::make_shared<EventDispatcherCounters>();
    auto task = run_event_dispatcher(std::move(receiver), counters);
    runtime.spawn(std::move(task));
    return EventDispatcher{std::move(sender), std::move(counters)};
}

bool dispatch_event(EventDispatcher& dispatcher, EventJob job) {
    if (dispatcher.sender.try_send(std::move(job))) return true;
    dispatcher.counters->dropped.fetch_add(1);
    return false;
}

runtime::Task<void> run_event_dispatcher(runtime::mpsc::Receiver<EventJob> receiver,
                                         std::shared_ptr<EventDispatcherCounters> counters) {
    const auto here = runtime::Handle::current();
    for (;;) {
        // Taking a job frees its place in the queue at once.
        std::optional<EventJob> job = co_await receiver.receive();
        if (!job) break;
        auto task = run_event_job(std::move(*job));
        auto running = here.spawn(std::move(task));
        const auto outcome = co_await running.join();
        if (!outcome) counters->failed.fetch_add(1);
    }
}

}  // namespace korvane::corvat::events
