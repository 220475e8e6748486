// A descriptor's readiness as a source of `first_of`: it fires when the
// descriptor has bytes and leaves them to be read; losing to another
// source cancels only its own wait, not another task's on the same
// descriptor; and a wake from the reactor takes its blocks from the pool.
#include "platform/runtime/descriptor_source.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/runtime_test_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <semaphore>
#include <thread>
#include <utility>

namespace korvane::platform::runtime {
namespace {

using testing::run;
using testing::until;

// Both ends of a non-blocking socket pair, the near one registered with
// the reactor of `executor`'s runtime.
struct Pair {
    explicit Pair(const asio::io_context::executor_type& executor) : near(executor) {
        std::array<int, 2> fds{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0);
        near.assign(fds[0]);
        far = fds[1];
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        if (far >= 0) ::close(far);
    }
    asio::posix::stream_descriptor near;
    int far = -1;
};

Task<std::size_t> readable_or_stop(asio::posix::stream_descriptor& descriptor, CancellationToken stop) {
    auto waiting =
        first_of(stop.cancelled_source(), descriptor_source(descriptor, asio::posix::descriptor_base::wait_read));
    co_return co_await std::move(waiting);
}

TEST(DescriptorSource, FiresWhenTheDescriptorHasBytesAndLeavesThemToBeRead) {
    for (const bool ready_before : {false, true}) {
        SCOPED_TRACE(ready_before ? "bytes before the wait" : "bytes while parked");
        run([ready_before]() -> Task<void> {
            Pair pair(Handle::current().executor());
            CancellationToken stop;
            if (ready_before) {
                EXPECT_EQ(::write(pair.far, "x", 1), 1);
            }
            auto waiting = spawn(readable_or_stop(pair.near, stop));
            co_await yield_now();
            co_await yield_now();
            if (!ready_before) {
                EXPECT_EQ(::write(pair.far, "x", 1), 1);
            }
            const JoinResult<std::size_t> woke = co_await waiting.join();
            EXPECT_EQ(woke.value_or(99), 1u);
            char byte = 0;
            EXPECT_EQ(::read(pair.near.native_handle(), &byte, 1), 1);
            EXPECT_EQ(byte, 'x');
        });
    }
}

TEST(DescriptorSource, ALosingWaitCancelsOnlyItselfAndTheDescriptorCanBeWaitedOnAgain) {
    run([]() -> Task<void> {
        Pair pair(Handle::current().executor());
        // The near end cannot take another byte, so a writer waits on it.
        std::array<char, 4096> chunk{};
        while (::write(pair.near.native_handle(), chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
        bool writer_woke = false;
        std::error_code writer_error;
        auto writer = spawn([](asio::posix::stream_descriptor& near, bool& woke, std::error_code& error) -> Task<void> {
            co_await near.async_wait(asio::posix::descriptor_base::wait_write,
                                     asio::redirect_error(asio::use_awaitable, error));
            woke = true;
        }(pair.near, writer_woke, writer_error));
        co_await yield_now();

        CancellationToken stop;
        auto reader = spawn(readable_or_stop(pair.near, stop));
        co_await yield_now();
        co_await yield_now();
        stop.cancel();
        EXPECT_EQ((co_await reader.join()).value_or(99), 0u);

        // Draining the far end lets the writer on: its wait was not cancelled.
        while (::read(pair.far, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_TRUE(co_await until([&] { return writer_woke; }));
        EXPECT_FALSE(writer_error) << writer_error.message();
        (void)co_await writer.join();

        // A new wait on the same descriptor fires as the first would have.
        auto again = spawn(readable_or_stop(pair.near, CancellationToken()));
        co_await yield_now();
        EXPECT_EQ(::write(pair.far, "y", 1), 1);
        EXPECT_EQ((co_await again.join()).value_or(99), 1u);
    });
}

Task<void> read_bytes(asio::posix::stream_descriptor& descriptor, CancellationToken stop, int* got) {
    while (!stop.is_cancelled()) {
        char byte = 0;
        if (::read(descriptor.native_handle(), &byte, 1) == 1) {
            ++*got;
            continue;
        }
        co_await readable_or_stop(descriptor, stop);
    }
}

TEST(DescriptorSource, AWakeFromTheReactorTakesNoNewHeapBlockOnceWarm) {
    constexpr int kWarmUp = 100;
    constexpr int kRounds = 1000;
    // The reader runs only inside `run_until_idle` on this thread, so each
    // round it is parked before the other thread writes its byte.
    Runtime rt(Runtime::current_thread("descriptor-test"));
    Pair pair(rt.handle().executor());
    CancellationToken stop;
    int got = 0;
    auto reader = rt.spawn(read_bytes(pair.near, stop, &got));
    std::binary_semaphore go(0);
    std::binary_semaphore done(0);
    bool quit = false;
    std::thread writer([&] {
        for (;;) {
            go.acquire();
            if (quit) return;
            EXPECT_EQ(::write(pair.far, "z", 1), 1);
            done.release();
        }
    });
    detail::BlockPool::Stats warm;
    for (int round = 1; round <= kWarmUp + kRounds; ++round) {
        // Until the byte is read and the reader is parked again.
        while (got < round - 1)
            rt.run_until_idle();
        rt.run_until_idle();
        if (round == kWarmUp) warm = detail::wake_pool().stats();
        go.release();
        done.acquire();
    }
    while (got < kWarmUp + kRounds)
        rt.run_until_idle();
    const detail::BlockPool::Stats after = detail::wake_pool().stats();
    quit = true;
    go.release();
    writer.join();
    EXPECT_EQ(after.heap_allocations(), warm.heap_allocations());
    std::uint64_t reused = 0;
    for (std::size_t c = 0; c < detail::BlockPool::kClasses; ++c)
        reused += after.classes[c].reused - warm.classes[c].reused;
    // Each round's blocks: the reactor's wait operation, the wait's state,
    // its parked continuation, and the strand's and the scheduler's
    // operations that resume the reader.
    EXPECT_GE(reused, 5u * kRounds) << reused << " blocks taken again";
    stop.cancel();
    ::close(pair.far);
    pair.far = -1;
    rt.run_until_idle();
}

// A reader on a multi-thread runtime whose descriptor wait loses over and
// over to a notification from another worker, while a thread writes: the
// wait's cancellation races the reactor completing it, and no byte's
// readiness is lost (the reader would hang) nor a wait left behind.
Task<void> poke(Notify& pokes, const std::atomic<bool>& done) {
    while (!done.load()) {
        pokes.notify_one();
        co_await yield_now();
    }
}

Task<int> read_until(asio::posix::stream_descriptor& descriptor, Notify& pokes, int want) {
    int got = 0;
    int lost = 0;
    std::array<char, 256> bytes{};
    const CancellationToken never;
    while (got < want) {
        const long read = ::read(descriptor.native_handle(), bytes.data(), bytes.size());
        if (read > 0) {
            got += static_cast<int>(read);
            continue;
        }
        auto waiting = first_of(never.cancelled_source(), pokes.notified_source(),
                                descriptor_source(descriptor, asio::posix::descriptor_base::wait_read));
        if (co_await std::move(waiting) == 1) ++lost;
    }
    EXPECT_GT(lost, 0) << "the descriptor's wait never lost";
    co_return got;
}

TEST(DescriptorSource, WaitsThatLoseToAnotherWorkerWhileBytesArriveMissNoReadiness) {
    constexpr int kBytes = 20000;
    Runtime rt(Runtime::multi_thread(4, "descriptor-stress"));
    Pair pair(rt.handle().executor());
    Notify pokes;
    std::atomic<bool> done{false};
    auto poker = rt.spawn(poke(pokes, done));
    std::thread writer([&] {
        for (int sent = 0; sent < kBytes;) {
            const long put = ::write(pair.far, "abcdefgh", 8);
            if (put > 0) sent += static_cast<int>(put);
            if (sent % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    auto outcome = rt.block_on(read_until(pair.near, pokes, kBytes));
    done = true;
    writer.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, kBytes);
    (void)rt.block_on(poker.join());
}

}  // namespace
}  // namespace korvane::platform::runtime
