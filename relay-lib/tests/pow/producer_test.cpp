#include "relay/pow/producer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Jobs that hold their permit until the test lets them go, recording what
// ran and how many ran at once.
class JobBoard {
public:
    PowJob job(int id) {
        return [this, id](const std::atomic<bool>& cancel) -> std::expected<void, MiningError> {
            std::unique_lock lock(mutex_);
            started_.push_back(id);
            max_running_ = std::max(max_running_, ++running_);
            changed_.notify_all();
            while (!released_[id] && !cancel.load()) {
                changed_.wait_for(lock, 1ms);
            }
            saw_cancel_[id] = cancel.load();
            --running_;
            changed_.notify_all();
            if (saw_cancel_[id]) {
                return std::unexpected(MiningError{.kind = MiningError::Kind::Abandoned});
            }
            return {};
        };
    }

    void release(int id) {
        const std::lock_guard lock(mutex_);
        released_[id] = true;
        changed_.notify_all();
    }

    // Waits up to 10 s for `done` to hold, checked under the board's lock.
    bool wait_until(auto done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(*this); });
    }

    std::vector<int> started() {
        const std::lock_guard lock(mutex_);
        return started_;
    }
    int running() const { return running_; }
    int max_running() const { return max_running_; }
    bool saw_cancel(int id) const { return saw_cancel_[id]; }
    std::size_t started_count() const { return started_.size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> started_;
    bool released_[8] = {};
    bool saw_cancel_[8] = {};
    int running_ = 0;
    int max_running_ = 0;
};

rt::RuntimeConfig test_runtime() {
    auto config = rt::Runtime::multi_thread(2, "pow-test");
    config.blocking_threads = 8;
    return config;
}

template <class T>
auto join(rt::Runtime& runtime, rt::JoinHandle<T>& handle) {
    auto outer = runtime.block_on(handle.join());
    EXPECT_TRUE(outer.has_value());
    return std::move(*outer);
}

bool eventually(auto condition) {
    for (int i = 0; i < 10'000 && !condition(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(PowProducer, FourJobsAtOnceAndTheFifthWaitsItsTurn) {
    rt::Runtime runtime(test_runtime());
    rt::Semaphore budget(producer_budget_permits);
    JobBoard board;
    std::vector<rt::JoinHandle<std::expected<void, PowProducerError>>> producers;
    for (int i = 0; i < 4; ++i) {
        producers.push_back(runtime.spawn(run_pow_job(budget, board.job(i))));
        ASSERT_TRUE(board.wait_until([&](auto& b) { return b.started_count() == std::size_t(i) + 1; }));
    }
    producers.push_back(runtime.spawn(run_pow_job(budget, board.job(4))));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.started(), (std::vector<int>{0, 1, 2, 3})) << "the fifth must wait for a permit";
    EXPECT_EQ(budget.available_permits(), 0u);

    board.release(0);
    ASSERT_TRUE(board.wait_until([](auto& b) { return b.started_count() == 5; }));
    for (int i = 1; i <= 4; ++i) {
        board.release(i);
    }
    for (auto& producer : producers) {
        const auto result = join(runtime, producer);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->has_value());
    }
    EXPECT_EQ(board.max_running(), 4);
    EXPECT_EQ(budget.available_permits(), producer_budget_permits);
}

TEST(PowProducer, AWaiterThatGivesUpTakesNoPermit) {
    rt::Runtime runtime(test_runtime());
    rt::Semaphore budget(1);
    JobBoard board;
    auto holder = runtime.spawn(run_pow_job(budget, board.job(0)));
    ASSERT_TRUE(board.wait_until([](auto& b) { return b.running() == 1; }));

    auto quitter = runtime.spawn(run_pow_job(budget, board.job(1)));
    std::this_thread::sleep_for(20ms);
    quitter.abort();
    auto next = runtime.spawn(run_pow_job(budget, board.job(2)));
    std::this_thread::sleep_for(20ms);
    board.release(0);
    board.release(2);

    EXPECT_TRUE(join(runtime, holder).has_value());
    const auto next_result = join(runtime, next);
    ASSERT_TRUE(next_result.has_value());
    EXPECT_TRUE(next_result->has_value());
    EXPECT_EQ(board.started(), (std::vector<int>{0, 2})) << "the job of the waiter that gave up never ran";
    EXPECT_TRUE(eventually([&] { return budget.available_permits() == 1; }));
}

TEST(PowProducer, GivingUpStopsTheRunningJobAndReturnsItsPermit) {
    rt::Runtime runtime(test_runtime());
    rt::Semaphore budget(1);
    JobBoard board;
    auto producer = runtime.spawn(run_pow_job(budget, board.job(0)));
    ASSERT_TRUE(board.wait_until([](auto& b) { return b.running() == 1; }));
    EXPECT_EQ(budget.available_permits(), 0u);

    producer.abort();
    ASSERT_TRUE(board.wait_until([](auto& b) { return b.running() == 0; }));
    EXPECT_TRUE(board.saw_cancel(0));
    EXPECT_TRUE(eventually([&] { return budget.available_permits() == 1; }));
}

TEST(PowProducer, FailuresComeBackAsErrors) {
    rt::Runtime runtime(test_runtime());
    rt::Semaphore closed(1);
    closed.close();
    auto refused =
        runtime.block_on(run_pow_job(closed, [](const std::atomic<bool>&) -> std::expected<void, MiningError> {
            ADD_FAILURE() << "no job starts on a closed budget";
            return {};
        }));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(message(refused->error()), "proof-of-work producer budget closed");

    rt::Semaphore budget(1);
    auto thrown =
        runtime.block_on(run_pow_job(budget, [](const std::atomic<bool>&) -> std::expected<void, MiningError> {
            throw std::runtime_error("worker fell over");
        }));
    ASSERT_TRUE(thrown.has_value());
    ASSERT_EQ(thrown->error().kind, PowProducerError::Kind::Worker);
    EXPECT_TRUE(std::holds_alternative<rt::JoinError>(*thrown->error().source()));
    EXPECT_NE(message(thrown->error()).find("worker fell over"), std::string::npos) << message(thrown->error());
    EXPECT_TRUE(eventually([&] { return budget.available_permits() == 1; }));
}

TEST(PowProducerError, MessagesAndDiagnosticForms) {
    const std::tuple<PowProducerError, const char*, const char*> rows[] = {
        {PowProducerError::capacity_exhausted(), "proof-of-work producer capacity exhausted", "CapacityExhausted"},
        {PowProducerError::budget_closed(), "proof-of-work producer budget closed", "BudgetClosed"},
        {PowProducerError::worker_failed(rt::JoinError::cancelled()),
         "proof-of-work producer worker failed: task was cancelled", "Worker(Cancelled)"},
        {PowProducerError::worker_failed(MiningError{.kind = MiningError::Kind::NonceSpaceExhausted}),
         "proof-of-work producer worker failed: proof-of-work nonce space exhausted",
         "Worker(Mining(NonceSpaceExhausted))"},
        {PowProducerError::packaging("signed routed packet has no outer hop"),
         "proof-of-work packet packaging failed: signed routed packet has no outer hop",
         R"(Packaging("signed routed packet has no outer hop"))"},
    };
    for (const auto& [error, text, debug] : rows) {
        EXPECT_EQ(message(error), text);
        EXPECT_EQ(debug_form(error), debug);
    }
    EXPECT_EQ(PowProducerError::budget_closed().source(), nullptr);
}

}  // namespace
}  // namespace korvane::relay::pow
