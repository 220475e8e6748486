// A wait for readability as the event itself: it ends when the descriptor
// is readable and only then, also while other tasks on other workers close
// descriptors that have wakes in flight (the reactor can hand such a wake
// to the descriptor registered in the closed one's place).
#include "platform/runtime/readable.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::platform::runtime {
namespace {

// A non-blocking pipe; closes both ends.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (int end : ends)
            if (end >= 0) ::close(end);
    }
    std::array<int, 2> ends{-1, -1};
};

// Registers socket pairs with a wait pending, makes the wait's side
// readable and closes both at once, over and over: the reactor then often
// holds a wake for a descriptor that is already gone.
Task<void> churn(std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load(std::memory_order_relaxed)) {
        std::array<int, 2> fds{};
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()) != 0) co_return;
        asio::posix::stream_descriptor near(Handle::current().executor(), fds[0]);
        asio::posix::stream_descriptor far(Handle::current().executor(), fds[1]);
        near.async_wait(asio::posix::descriptor_base::wait_read, [](std::error_code) {});
        (void)::send(fds[1], "x", 1, MSG_NOSIGNAL);
        std::error_code ignored;
        near.close(ignored);
        far.close(ignored);
        co_await yield_now();
    }
}

// Short waits on a descriptor that stays unreadable, each on a fresh
// registration, for `budget`; how many ended as if it were readable.
Task<int> false_ends(int fd, std::chrono::milliseconds budget) {
    const std::shared_ptr<Clock> clock = system_clock();
    const auto give_up = std::chrono::steady_clock::now() + budget;
    int ended = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        auto waited = co_await timeout(*clock, std::chrono::milliseconds(2), wait_until_readable(fd));
        if (waited) ++ended;
    }
    co_return ended;
}

TEST(WaitUntilReadable, EndsOnlyOnceTheDescriptorIsReadableWhileOtherWorkersCloseDescriptorsAroundIt) {
    Runtime rt(Runtime::multi_thread(8, "readable-test"));
    Pipe pipe;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<JoinHandle<void>> churners;
    for (int i = 0; i < 12; ++i)
        churners.push_back(rt.spawn(churn(stop)));
    std::vector<JoinHandle<int>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(rt.spawn(false_ends(pipe.ends[0], std::chrono::milliseconds(2000))));
    for (auto& waiter : waiters) {
        auto ended = rt.block_on(waiter.join());
        ASSERT_TRUE(ended && *ended);
        EXPECT_EQ(**ended, 0) << "waits ended on an empty pipe";
    }

    // And it does end once the descriptor is readable, among the same churn.
    auto waiting = rt.spawn(wait_until_readable(pipe.ends[0]));
    ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
    auto ended = rt.block_on(timeout(*system_clock(), std::chrono::seconds(30), waiting.join()));
    ASSERT_TRUE(ended && *ended) << "the wait did not end on a readable pipe";
    ASSERT_TRUE(**ended);
    EXPECT_TRUE(***ended);

    stop->store(true);
    for (auto& churner : churners)
        (void)rt.block_on(churner.join());
}

// A descriptor that is not one fails the wait rather than hanging it.
TEST(WaitUntilReadable, FailsForADescriptorThatIsNotOpen) {
    Runtime rt(Runtime::current_thread());
    auto ended = rt.block_on(wait_until_readable(-1));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
}

}  // namespace
}  // namespace korvane::platform::runtime
