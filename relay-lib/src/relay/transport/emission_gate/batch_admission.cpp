#include "relay/transport/emission_gate/batch_admission.hpp"

#include "relay/transport/emission_gate/emission_gate_error.hpp"

#include <limits>

namespace korvane::relay::transport {

std::expected<BatchAdmission, AnyError> take_batch_admission_ordinal(std::atomic<std::uint64_t>& counter) {
    std::uint64_t previous = counter.load(std::memory_order_acquire);
    do {
        if (previous == std::numeric_limits<std::uint64_t>::max())
            return std::unexpected(AnyError(EmissionGateError::BatchSenderCapacityExhausted));
    } while (!counter.compare_exchange_weak(previous, previous + 1, std::memory_order_acq_rel));
    return BatchAdmission{previous, BatchAdmissionGuard(counter)};
}

}  // namespace korvane::relay::transport
