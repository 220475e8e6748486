// The proof-of-work producer: runs mining jobs on the blocking pool so that
// tasks never hash on a runtime worker, bounds how many jobs run at once in
// the whole process (a FIFO budget of 4), and stops a job as soon as nobody
// waits for its result. Awaited by the relay client's send paths (blocks
// are mined through relay/wire/block_mining.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay/pow/proof.hpp"

namespace korvane::relay::pow {

inline constexpr std::size_t producer_budget_permits = 4;

// Why a mining job produced nothing: it ended abnormally on the pool, or
// its search failed.
using WorkerFailure = std::variant<platform::runtime::JoinError, MiningError>;

std::string message(const WorkerFailure& failure);
std::string debug_form(const WorkerFailure& failure);

struct PowProducerError {
    enum class Kind : std::uint8_t {
        CapacityExhausted,
        BudgetClosed,
        Worker,     // `worker`
        Packaging,  // `text`
    };

    Kind kind;
    std::optional<WorkerFailure> worker{};
    std::string text{};

    static PowProducerError capacity_exhausted() { return {.kind = Kind::CapacityExhausted}; }
    static PowProducerError budget_closed() { return {.kind = Kind::BudgetClosed}; }
    static PowProducerError worker_failed(WorkerFailure failure) {
        return {.kind = Kind::Worker, .worker = std::move(failure)};
    }
    static PowProducerError packaging(std::string text) { return {.kind = Kind::Packaging, .text = std::move(text)}; }

    // The worker's failure behind a `Worker` error.
    const WorkerFailure* source() const { return worker ? &*worker : nullptr; }
};

std::string message(const PowProducerError& error);
std::string debug_form(const PowProducerError& error);

// The process-wide budget, created with 4 permits on first use.
platform::runtime::Semaphore producer_budget();

// A job gets the cancellation flag it must poll between attempts. Moved,
// never copied, so that a job holding a shared record or two is kept in
// place rather than on the heap.
using PowJob = std::move_only_function<std::expected<void, MiningError>(const std::atomic<bool>& cancel)>;

// Waits (in FIFO order) for a permit of `budget`, then runs `job` on the
// blocking pool holding that permit until the job returns. Abandoning the
// wait sets the job's flag; the permit comes back when the job stops.
platform::runtime::Task<std::expected<void, PowProducerError>> run_pow_job(platform::runtime::Semaphore budget,
                                                                           PowJob job);

}  // namespace korvane::relay::pow
