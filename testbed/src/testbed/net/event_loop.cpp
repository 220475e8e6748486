/*
 * Runs one thread that waits on epoll and calls handlers for descriptors, posted work, a timer and
 * a hook at the end of each round. start returns only once the thread is ready or has failed.
 * Other threads reach the loop through post, which queues work under a lock and wakes the wait
 * through an eventfd; the handler table has no lock and belongs to the loop's thread.
 */
#include "testbed/net/event_loop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "testbed/net/clock.hpp"

namespace korvane::testbed::net {

std::expected<std::unique_ptr<EventLoop>, NetError> EventLoop::start(std::string name,
                                                                     std::optional<std::string> namespace_path) {
    std::unique_ptr<EventLoop> loop(new EventLoop());
    loop->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epoll_fd_ < 0 || loop->wake_fd_ < 0) {
        return std::unexpected(NetError{NetErrorKind::LoopStart, errno, name});
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = loop->wake_fd_;
    epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, loop->wake_fd_, &wake);
    std::promise<std::optional<NetError>> ready;
    auto started = ready.get_future();
    EventLoop* raw = loop.get();
    loop->thread_ = std::thread([raw, name, path = std::move(namespace_path), promise = std::move(ready)]() mutable {
        // Linux allows 15 characters and a terminator; a longer name would be refused.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        raw->run(std::move(path), std::move(promise));
    });
    loop->thread_id_ = loop->thread_.get_id();
    // Blocks until run reports. On failure run is already returning, so the join is short, and it
    // must come before the loop is destroyed.
    if (auto failure = started.get()) {
        loop->thread_.join();
        return std::unexpected(*failure);
    }
    return loop;
}

EventLoop::~EventLoop() {
    // The thread must be gone before its descriptors are closed.
    stop();
    for (const int fd : {epoll_fd_, wake_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Sets the flag through post, so it changes on the loop's thread and also ends a wait with no
// time-out. Must not be called from that thread, which can't join itself; a second call does
// nothing.
void EventLoop::stop() {
    if (thread_.joinable()) {
        post([this] { stopping_ = true; });
        thread_.join();
    }
}

void EventLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::watch(int fd, std::function<void(std::uint32_t)> handler) {
    handlers_[fd] = std::move(handler);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
}

void EventLoop::want_writable(int fd, bool wanted) {
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN has to be given again.
    event.events = EPOLLIN | (wanted ? EPOLLOUT : 0u);
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::unwatch(int fd) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
}

void EventLoop::run_posted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(posted_mutex_);
        // Takes the whole list and runs it unlocked, so an item may call post without deadlock;
        // what it posts runs in a later round.
        work.swap(posted_);
    }
    for (auto& item : work) {
        item();
    }
}

void EventLoop::run(std::optional<std::string> namespace_path, std::promise<std::optional<NetError>> ready) {
    if (namespace_path) {
        const int ns = ::open(namespace_path->c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, so it has to happen here and not in start. Sockets
        // the loop's thread opens later belong to that namespace.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            const int error = errno;
            if (ns >= 0) {
                ::close(ns);
            }
            ready.set_value(NetError{NetErrorKind::NamespaceEnter, error, *namespace_path});
            return;
        }
        ::close(ns);
    }
    ready.set_value(std::nullopt);
    std::array<epoll_event, 64> events{};
    while (!stopping_) {
        // The timer is the wait's time-out, to the nanosecond.
        timespec wait{};
        timespec* until = nullptr;
        // A zero wait polls without blocking; with neither this nor a deadline, the wait has no
        // limit.
        if (again_) {
            until = &wait;
        } else if (timer_deadline_) {
            const std::uint64_t now = monotonic_ns();
            // A deadline already past gives 0 instead of wrapping round. 2,500,000,000 ns left
            // becomes 2 s and 500,000,000 ns.
            const std::uint64_t left = *timer_deadline_ > now ? *timer_deadline_ - now : 0;
            wait.tv_sec = static_cast<time_t>(left / 1'000'000'000u);
            wait.tv_nsec = static_cast<long>(left % 1'000'000'000u);
            until = &wait;
        }
        // Cleared before any handler runs, so a request made during this round holds for the next.
        again_ = false;
        const int n = epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), until, nullptr);
        for (int i = 0; i < n && !stopping_; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_fd_) {
                std::uint64_t count = 0;
                // Resets the eventfd to zero, or it would stay readable and wake every wait.
                // Reading before run_posted lets a post made meanwhile raise it again.
                [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
                run_posted();
            } else if (auto found = handlers_.find(fd); found != handlers_.end()) {
                // The handler may unwatch its own descriptor.
                auto handler = found->second;
                handler(events[static_cast<std::size_t>(i)].events);
            }
        }
        if (!stopping_ && timer_deadline_ && monotonic_ns() >= *timer_deadline_) {
            // Cleared before the call, so the handler can set the next deadline without losing it.
            timer_deadline_.reset();
            if (timer_handler_) {
                timer_handler_();
            }
        }
        // Runs after the round's events and timer, and also when the wait ended with no event.
        if (!stopping_ && round_hook_) {
            round_hook_();
        }
    }
}

}  // namespace korvane::testbed::net
