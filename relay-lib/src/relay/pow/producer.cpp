/*
 * Runs one mining job off the async workers: it takes a permit, hands job and permit to a blocking
 * thread, awaits the result and folds both layers of failure into PowProducerError. A shared
 * atomic flag ties the waiting coroutine to the running job, so destroying the coroutine asks the
 * job to stop. The text functions nest the same way, from producer error to worker failure to
 * mining error.
 */
#include "relay/pow/producer.hpp"

#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/runtime/pooled.hpp"

namespace korvane::relay::pow {

namespace runtime = platform::runtime;
namespace diag = platform::diag;

namespace {

// Raises the job's flag when the waiting side goes away, however it goes.
struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    // Relaxed order is enough because the flag publishes no other data. It is raised on a normal
    // exit too, when the job has already returned and no longer reads it.
    ~CancelOnExit() { flag->store(true, std::memory_order_relaxed); }
};

}  // namespace

std::string message(const WorkerFailure& failure) {
    if (const auto* join = std::get_if<runtime::JoinError>(&failure)) {
        return join->message();
    }
    return message(std::get<MiningError>(failure));
}

std::string debug_form(const WorkerFailure& failure) {
    if (const auto* join = std::get_if<runtime::JoinError>(&failure)) {
        return join->is_cancelled() ? "Cancelled" : diag::tuple("Panic", diag::quoted(join->message()));
    }
    return diag::tuple("Mining", debug_form(std::get<MiningError>(failure)));
}

std::string message(const PowProducerError& error) {
    using Kind = PowProducerError::Kind;
    switch (error.kind) {
        case Kind::CapacityExhausted: return "proof-of-work producer capacity exhausted";
        case Kind::BudgetClosed: return "proof-of-work producer budget closed";
        case Kind::Worker:
            return fmt::format("proof-of-work producer worker failed: {}",
                               error.worker ? message(*error.worker) : std::string());
        case Kind::Packaging: return fmt::format("proof-of-work packet packaging failed: {}", error.text);
    }
    return {};
}

std::string debug_form(const PowProducerError& error) {
    using Kind = PowProducerError::Kind;
    switch (error.kind) {
        case Kind::CapacityExhausted: return "CapacityExhausted";
        case Kind::BudgetClosed: return "BudgetClosed";
        case Kind::Worker: return diag::tuple("Worker", error.worker ? debug_form(*error.worker) : std::string());
        case Kind::Packaging: return diag::tuple("Packaging", diag::quoted(error.text));
    }
    return {};
}

runtime::Semaphore producer_budget() {
    // A function-local static is initialised exactly once, even when the first calls race.
    static runtime::Semaphore budget(producer_budget_permits);
    return budget;
}

runtime::Task<std::expected<void, PowProducerError>> run_pow_job(runtime::Semaphore budget, PowJob job) {
    auto permit = co_await budget.acquire();
    if (!permit) {
        co_return std::unexpected(PowProducerError::budget_closed());
    }
    // Shared with the job on a blocking thread: from the wake pool, which
    // either side may be the last to let go to.
    const CancelOnExit cancel{platform::runtime::make_pooled_shared<std::atomic<bool>>(false)};
    // The closure holds its own share of the flag, so the atomic outlives this coroutine if the
    // wait is dropped. It is mutable because the permit is moved out of it.
    auto handle =
        runtime::spawn_blocking([job = std::move(job), permit = std::move(*permit), flag = cancel.flag]() mutable {
            // Owning the permit in a local gives it up as soon as the job returns or throws, not
            // when the closure happens to be destroyed.
            const auto held = std::move(permit);
            return job(*flag);
        });
    auto joined = co_await handle.join();
    // The result has two layers: the outer error is a JoinError from the pool, the inner one the
    // MiningError the job itself returned.
    if (!joined) {
        co_return std::unexpected(PowProducerError::worker_failed(joined.error()));
    }
    if (!*joined) {
        co_return std::unexpected(PowProducerError::worker_failed(joined->error()));
    }
    co_return std::expected<void, PowProducerError>{};
}

}  // namespace korvane::relay::pow
