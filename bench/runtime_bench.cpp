// Cost of the async runtime's primitives, each beside the same run's anchor:
// a bare Asio post to a strand, the least any task hand-off can cost.
// Single-threaded figures run on a current-thread runtime driven by the
// benchmark thread, so they measure the primitives and not thread wake-ups;
// the many-producer channel runs on a four-worker runtime, and the wake
// from another thread on a one-worker runtime woken by the benchmark thread.
#include "counting_allocations.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

#include <benchmark/benchmark.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace korvane::platform::runtime;

constexpr int kBatch = 1000;

void must(bool ok) {
    if (!ok) std::abort();
}

// The anchor: a batch of empty handlers posted to one strand, then run.
void AsioPostToStrand(benchmark::State& state) {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    std::uint64_t ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            asio::post(strand, [&ran] { ++ran; });
        io.restart();
        io.run();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(AsioPostToStrand);

Task<void> nothing() {
    co_return;
}

// Heap allocations per task over the measured iterations
// (`allocations_per_task`), the first iteration's warm-up included.
void report_allocations(benchmark::State& state, std::uint64_t allocations_before) {
    state.counters["allocations_per_task"] = static_cast<double>(g_allocations.load() - allocations_before) /
                                             static_cast<double>(state.iterations() * kBatch);
}

// Spawning a task that returns at once, its run and its end.
void SpawnAndRun(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    const std::uint64_t allocations = g_allocations.load();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            rt.spawn(nothing());
        rt.run_until_idle();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    report_allocations(state, allocations);
}
BENCHMARK(SpawnAndRun);

// The same, joined from another task.
Task<void> spawn_and_join(int count) {
    for (int i = 0; i < count; ++i) {
        auto handle = spawn(nothing());
        must((co_await handle.join()).has_value());
    }
}

void SpawnAndJoin(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    const std::uint64_t allocations = g_allocations.load();
    for (auto _ : state)
        must(rt.block_on(spawn_and_join(kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
    report_allocations(state, allocations);
}
BENCHMARK(SpawnAndJoin);

Task<void> send_all(mpsc::Sender<int> tx, int count) {
    for (int i = 0; i < count; ++i)
        must((co_await tx.send(i)).has_value());
}

Task<void> receive_all(mpsc::Receiver<int> rx, int count) {
    for (int i = 0; i < count; ++i)
        must((co_await rx.receive()).has_value());
}

Task<void> one_producer(int count) {
    auto [tx, rx] = mpsc::channel<int>(64);
    auto producer = spawn(send_all(std::move(tx), count));
    co_await receive_all(std::move(rx), count);
    must((co_await producer.join()).has_value());
}

// A bounded channel of 64 between two tasks: one send and its receive.
void MpscOneProducer(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    for (auto _ : state)
        must(rt.block_on(one_producer(kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(MpscOneProducer);

Task<void> many_producers(int producers, int count) {
    auto [tx, rx] = mpsc::channel<int>(64);
    std::vector<JoinHandle<void>> sending;
    for (int p = 0; p < producers; ++p)
        sending.push_back(spawn(send_all(tx, count / producers)));
    co_await receive_all(std::move(rx), count / producers * producers);
    for (auto& producer : sending)
        must((co_await producer.join()).has_value());
}

// Four producers on four workers into one consumer.
void MpscFourProducersFourWorkers(benchmark::State& state) {
    Runtime rt(Runtime::multi_thread(4, "bench"));
    for (auto _ : state)
        must(rt.block_on(many_producers(4, 4 * kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * 4 * kBatch);
}
BENCHMARK(MpscFourProducersFourWorkers)->UseRealTime();

// The anchor of the cross-thread figure: as many posts, from the benchmark
// thread to four strands of an io_context run by four threads.
void AsioPostToStrandsOnFourThreads(benchmark::State& state) {
    asio::io_context io(4);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&io] { io.run(); });
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    for (int t = 0; t < 4; ++t)
        strands.push_back(asio::make_strand(io));
    for (auto _ : state) {
        std::atomic<int> left = 4 * kBatch;
        for (int i = 0; i < 4 * kBatch; ++i)
            asio::post(strands[static_cast<std::size_t>(i % 4)], [&left] { left.fetch_sub(1); });
        while (left.load() != 0)
            std::this_thread::yield();
    }
    work.reset();
    for (auto& thread : threads)
        thread.join();
    state.SetItemsProcessed(state.iterations() * 4 * kBatch);
}
BENCHMARK(AsioPostToStrandsOnFourThreads)->UseRealTime();

Task<void> oneshots(int count) {
    for (int i = 0; i < count; ++i) {
        auto [tx, rx] = oneshot::channel<int>();
        must(std::move(tx).send(i).has_value());
        must((co_await rx.receive()).has_value());
    }
}

// A oneshot channel made, sent on and received from.
void Oneshot(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    for (auto _ : state)
        must(rt.block_on(oneshots(kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(Oneshot);

Task<void> selects(int count) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    Notify never;
    for (int i = 0; i < count; ++i) {
        must(tx.send(i).has_value());
        auto got = co_await select(rx.receive(), never.notified());
        must(got.index() == 0);
    }
}

// A select of two branches: a receive that is ready and a wait that is
// cancelled.
void SelectOfTwo(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    for (auto _ : state)
        must(rt.block_on(selects(kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SelectOfTwo);

Task<void> timers(int count) {
    SystemClock clock;
    for (int i = 0; i < count; ++i)
        co_await clock.sleep_until(clock.now());
}

// A system-clock timer armed for now and fired.
void TimerArmAndFire(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    for (auto _ : state)
        must(rt.block_on(timers(kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(TimerArmAndFire);

Task<void> manual_timers(std::shared_ptr<ManualClock> clock, int count) {
    const Duration step = std::chrono::milliseconds(1);
    for (int i = 0; i < count; ++i) {
        auto sleeper = spawn(clock->sleep(step));
        while (clock->sleepers() == 0)
            co_await yield_now();
        clock->advance(step);
        must((co_await sleeper.join()).has_value());
    }
}

// A manual-clock sleeper spawned, armed and woken by advance.
void ManualTimerArmAndFire(benchmark::State& state) {
    Runtime rt(Runtime::current_thread("bench"));
    auto clock = ManualClock::create();
    for (auto _ : state)
        must(rt.block_on(manual_timers(clock, kBatch)).has_value());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(ManualTimerArmAndFire);

Task<void> woken_by_another_thread(Notify notify, CancellationToken stop, std::atomic<std::uint64_t>* woken) {
    while (!stop.is_cancelled()) {
        const Notify::Subscription wakeup = notify.subscribe();
        (void)co_await first_of(stop.cancelled_source(), wakeup.source());
        woken->fetch_add(1, std::memory_order_release);
    }
}

// A task woken by a thread outside the runtime, as the device ingress wakes
// a batcher: the benchmark thread notifies, the task's wait on its stop
// token and a subscription returns, and the thread waits for that before
// the next wake. The time is mostly the worker's own wake-up; the
// allocations per wake (allocations_per_wake) are what each wake takes
// from the heap once the runtime is warm.
void NotifyWakesFirstOfFromAnotherThread(benchmark::State& state) {
    Runtime rt(Runtime::multi_thread(1, "bench"));
    Notify notify;
    CancellationToken stop;
    std::atomic<std::uint64_t> woken{0};
    auto waiter = rt.spawn(woken_by_another_thread(notify, stop, &woken));
    std::uint64_t wakes = 0;
    auto wake = [&](int count) {
        for (int i = 0; i < count; ++i) {
            notify.notify_one();
            ++wakes;
            while (woken.load(std::memory_order_acquire) < wakes)
                std::this_thread::yield();
        }
    };
    wake(kBatch);  // warm up
    const std::uint64_t allocations = g_allocations.load();
    for (auto _ : state)
        wake(kBatch);
    state.counters["allocations_per_wake"] =
        static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    stop.cancel();
    must(rt.block_on(waiter.join()).has_value());
}
BENCHMARK(NotifyWakesFirstOfFromAnotherThread)->UseRealTime();

}  // namespace
