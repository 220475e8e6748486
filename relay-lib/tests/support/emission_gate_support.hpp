// Helpers for the emission gate's tests: byte amounts in credit units, a
// copy of the gate's state taken under its lock and the text of a failed
// acquisition.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "relay/transport/emission_gate/emission_gate.hpp"
#include "support/task_turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvane::relay::test {

using transport::EmissionUnits;

constexpr EmissionUnits units(std::uint64_t bytes) {
    return EmissionUnits{bytes} * transport::kEmissionUnitsPerByte;
}

struct GateView {
    EmissionUnits credit = 0;
    EmissionUnits outstanding = 0;
    std::size_t waiters = 0;
    std::size_t needs = 0;
    std::size_t deadlines = 0;
    std::uint64_t generation = 0;
    bool scheduler_running = false;
    transport::EmissionInstant last_refill;
};

inline GateView view(const transport::EmissionGate& gate) {
    auto bucket = transport::lock_emission_gate(gate);
    return {bucket->credit,
            bucket->outstanding,
            bucket->waiters.size(),
            bucket->waiters_by_need.size(),
            bucket->waiters_by_deadline.size(),
            bucket->policy_generation,
            bucket->scheduler_running,
            bucket->last_refill};
}

// A gate on a manual clock under an enforced policy, with a current-thread
// runtime to acquire from outside a task.
struct MeteredGate {
    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    transport::EmissionGate gate = transport::new_emission_gate(clock);

    MeteredGate(std::uint64_t bytes_per_second, std::uint32_t quantum_bytes) {
        transport::set_emission_policy(gate, true, bytes_per_second, quantum_bytes);
    }

    // A reservation granted at once (an empty one, with a failure, if not).
    transport::EmissionReservation reserve(std::uint64_t bytes) {
        auto outcome = runtime.block_on(transport::acquire_emission_reservation(gate, bytes, std::nullopt, false));
        EXPECT_TRUE(outcome && *outcome);
        return outcome && *outcome ? std::move(**outcome) : transport::EmissionReservation();
    }
};

// "" for a grant, else the failure's text.
inline std::string failure_text(const std::expected<transport::EmissionReservation, AnyError>& outcome) {
    return outcome ? std::string() : outcome.error().message();
}

}  // namespace korvane::relay::test

// Ends a coroutine test body unless `outcome` holds a value, showing the
// failure's text.
#define CO_ASSERT_GRANTED(outcome)                                             \
    if (outcome) {                                                             \
    } else {                                                                   \
        ADD_FAILURE() << #outcome << " failed: " << outcome.error().message(); \
        co_return;                                                             \
    }
