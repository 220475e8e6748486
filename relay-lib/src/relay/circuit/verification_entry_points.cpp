#include "relay/circuit/verification_entry_points.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/verification_store.hpp"

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using Failure = std::unexpected<std::string>;

// Waits for the verification another task runs on the circuit: true once
// `identity` is among the circuit's verified targets, false once the
// reservation is gone without it or the set-up time-out has passed.
rt::Task<bool> await_other_verification(CircuitManager& manager, const CircuitId& id, const std::string& identity) {
    rt::Clock& clock = *manager.clock;
    const rt::Instant deadline = clock.now() + circuit_setup_timeout(manager);
    for (;;) {
        // Taken before the look, so a release in between still wakes us.
        const auto change = circuit_change_subscription(manager);
        if (circuit_reaches_target(manager, id, identity)) co_return true;
        if (!manager.verification_reservations.contains(id)) co_return false;
        auto wait = rt::deadline(clock, deadline, change.wait());
        const auto woken = co_await std::move(wait);
        if (!woken) co_return circuit_reaches_target(manager, id, identity);
    }
}

}  // namespace

rt::Task<std::expected<void, std::string>> verify_circuit_session(std::shared_ptr<CircuitManager> manager,
                                                                  VerifyingIdentity identity, CircuitId circuit_id) {
    if (circuit_has_session(*manager, circuit_id)) co_return std::expected<void, std::string>{};
    const auto path = circuit_route(*manager, circuit_id);
    if (!path || path->empty()) co_return Failure("session circuit owner is unavailable");

    if (reserve_circuit_verification(*manager, circuit_id)) {
        CircuitVerificationJob job{
            circuit_id, identity.sender, identity.key, path->front().identity, circuit_setup_timeout(*manager), false};
        // A failure was logged by the verification itself.
        (void)co_await run_session_verification(manager, std::move(job));
    } else {
        const auto verified = co_await await_other_verification(*manager, circuit_id, identity.key->text());
        if (!verified) co_return Failure("session circuit verification failed");
    }
    if (circuit_has_session(*manager, circuit_id)) co_return std::expected<void, std::string>{};
    co_return Failure("session circuit authentication is unavailable");
}

rt::Task<std::optional<VerificationOutcome>> run_circuit_verification_task(std::shared_ptr<CircuitManager> manager,
                                                                           CircuitVerificationJob job) {
    auto permit = co_await manager->verification_permits.acquire();
    if (!permit) co_return std::nullopt;
    if (!reserve_circuit_verification(*manager, job.circuit_id)) co_return std::nullopt;
    auto outcome = co_await run_session_verification(manager, std::move(job));
    co_return outcome;
}

void spawn_verification_probe(CircuitManager& manager, rt::Task<void> probe) {
    for (const rt::JoinError& escaped : manager.verification_tasks.reap_and_start(std::move(probe))) {
        KLOG_WARN(kSessionVerificationLogTarget, "circuit verification task panicked",
                  platform::logging::field("error", escaped.message()));
    }
}

}  // namespace korvane::relay::circuit
