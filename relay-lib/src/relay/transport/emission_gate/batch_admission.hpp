// The count of a sender's sends in progress, which the batched sender reads
// to choose between sending a message on its own stream and batching it:
// entering a send raises the count and hands back its previous value with
// a guard that lowers it again when the send ends.
#pragma once

#include "relay/errors/any_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <utility>

namespace korvane::relay::transport {

// Gives one send's share of the count back when dropped. The counter must
// outlive the guard.
class BatchAdmissionGuard {
public:
    explicit BatchAdmissionGuard(std::atomic<std::uint64_t>& counter) : counter_(&counter) {}
    BatchAdmissionGuard(BatchAdmissionGuard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    BatchAdmissionGuard& operator=(BatchAdmissionGuard&& other) noexcept {
        if (this != &other) {
            leave();
            counter_ = std::exchange(other.counter_, nullptr);
        }
        return *this;
    }
    BatchAdmissionGuard(const BatchAdmissionGuard&) = delete;
    BatchAdmissionGuard& operator=(const BatchAdmissionGuard&) = delete;
    ~BatchAdmissionGuard() { leave(); }

private:
    void leave() {
        if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_acq_rel);
        counter_ = nullptr;
    }
    std::atomic<std::uint64_t>* counter_;
};

struct BatchAdmission {
    // The number of sends that were in progress before this one.
    std::uint64_t ordinal = 0;
    BatchAdmissionGuard guard;
};

// Enters one send; "batch sender capacity exhausted" (the count untouched)
// when the count stands at 2^64 - 1.
std::expected<BatchAdmission, AnyError> take_batch_admission_ordinal(std::atomic<std::uint64_t>& counter);

}  // namespace korvane::relay::transport
