// One thread running an epoll loop, for the relay, the client and the proxy:
// it enters a network namespace before anything else when asked, watches
// file descriptors, runs one timer at nanosecond resolution and runs work
// that other threads hand it. Everything its owner does with sockets and
// libngtcp2 happens on this thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testbed/net/net_error.hpp"

namespace korvane::testbed::net {

class EventLoop {
public:
    // Starts the thread, named `name` (at most 15 characters are kept). With
    // `namespace_path` (/run/netns/<name>) the thread enters that network
    // namespace first, so that every socket it opens lives there.
    static std::expected<std::unique_ptr<EventLoop>, NetError> start(
        std::string name, std::optional<std::string> namespace_path = std::nullopt);
    // Stops the loop and joins its thread; work not yet run is dropped.
    ~EventLoop();
    // The same, while the loop object stays (its owner's state may still be
    // reached through it until the owner goes). Called again, nothing.
    void stop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs `work` on the loop thread and returns its result (runs it at once
    // when called there).
    template <class F>
    std::invoke_result_t<F> call(F&& work) {
        using R = std::invoke_result_t<F>;
        if (on_loop_thread()) {
            return work();
        }
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // Queues `work` for the loop thread.
    void post(std::function<void()> work);
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

    // Loop thread only. `handler` gets the epoll event bits of `fd`.
    void watch(int fd, std::function<void(std::uint32_t events)> handler);
    void want_writable(int fd, bool wanted);
    void unwatch(int fd);
    // The one timer: `handler` runs once `deadline_ns` (monotonic clock) has
    // come; a later call replaces the deadline, none disarms it. It is the
    // wait's own time-out, so setting it costs nothing.
    void on_timer(std::function<void()> handler) { timer_handler_ = std::move(handler); }
    void arm_timer(std::optional<std::uint64_t> deadline_ns) { timer_deadline_ = deadline_ns; }
    // Another round follows at once, without waiting for an event.
    void run_again() { again_ = true; }
    // Runs after every round of events, posted work and timer: where owners
    // send what the round produced and set the next deadline.
    void after_each_round(std::function<void()> hook) { round_hook_ = std::move(hook); }
    // Loop thread only. Runs the work posted so far now, inside a handler
    // that would otherwise keep it waiting until the round ends.
    void run_posted();

private:
    EventLoop() = default;
    void run(std::optional<std::string> namespace_path, std::promise<std::optional<NetError>> ready);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::thread::id thread_id_;
    bool stopping_ = false;  // loop thread only
    bool again_ = false;     // loop thread only
    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    std::unordered_map<int, std::function<void(std::uint32_t)>> handlers_;
    std::function<void()> timer_handler_;
    std::function<void()> round_hook_;
    std::optional<std::uint64_t> timer_deadline_;
};

}  // namespace korvane::testbed::net
