#include "corvat/network/circuits/circuit_verification.hpp"

#include <utility>

#include "platform/runtime/task_set.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/transport/batched_uni_sender/first_hop/first_hop_send.hpp"

namespace korvane::corvat::network::circuits {
namespace {

namespace rt = platform::runtime;
using Outcome = std::expected<void, std::string>;

void count_failure(const FailureCounter& failures) {
    if (failures) failures->fetch_add(1, std::memory_order_acq_rel);
}

// Whether a finished verification counts as failed: its own error, or an
// exception that escaped it. A cancelled one does not.
bool failed(const rt::JoinResult<Outcome>& ended) {
    if (ended) return !*ended;
    return ended.error().is_panic();
}

}  // namespace

std::optional<relay::pow::Difficulty> ConnectionSetupSender::assigned_difficulty(std::string_view relay) const {
    const auto attachment = relay::circuit::lookup_target_attachment(*circuits_, relay, owner_);
    if (!attachment) return std::nullopt;
    return attachment->difficulty;
}

rt::Task<Outcome> ConnectionSetupSender::send_to_first_hop(std::string relay, std::vector<std::uint8_t> message) {
    const auto& transport = relay_->channel_view.transport;
    relay::transport::FirstHop first_hop{std::move(relay), transport ? transport->client() : nullptr};
    auto send = relay::transport::send_to_first_hop(first_hop, message);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return Outcome{};
}

rt::Task<Outcome> verify_circuit_task(CircuitVerificationInput input) {
    const std::string owner = input.identity->text();
    relay::circuit::CircuitVerificationJob job{
        .circuit_id = input.circuit,
        .sender = std::make_shared<ConnectionSetupSender>(input.circuits, owner, std::move(input.relay)),
        .local_key = input.identity,
        .owner_identity = owner,
        .response_timeout = input.response_timeout,
        .is_reverify = relay::circuit::circuit_reaches_target(*input.circuits, input.circuit, owner),
    };
    auto run = relay::circuit::run_circuit_verification_task(input.circuits, std::move(job));
    const auto outcome = co_await std::move(run);
    if (outcome && !*outcome) co_return std::unexpected(outcome->error());
    co_return Outcome{};
}

rt::Task<void> counted_circuit_verification(CircuitVerificationInput input, FailureCounter failures) {
    Outcome outcome;
    try {
        outcome = co_await verify_circuit_task(std::move(input));
    } catch (const std::system_error& e) {
        // A cancellation is no failure of the circuit.
        if (e.code() != asio::error::operation_aborted) count_failure(failures);
        throw;
    } catch (...) {
        count_failure(failures);
        throw;
    }
    if (!outcome) count_failure(failures);
}

rt::Task<void> verify_circuits_staggered(StaggeredVerification verification) {
    rt::Clock& clock = *verification.circuits->clock;
    rt::TaskSet<Outcome> running(rt::Handle::current());
    const auto reap = [&] {
        while (auto ended = running.try_join_next())
            if (failed(*ended)) count_failure(verification.failures);
    };
    const rt::Instant start = clock.now();
    for (std::size_t i = 0; i < verification.batch.size(); ++i) {
        co_await clock.sleep_until(start + kStaggerPeriod * static_cast<std::int64_t>(i));
        running.spawn(verify_circuit_task(std::move(verification.batch[i])));
        reap();
    }
    for (;;) {
        auto ended = co_await running.join_next();
        if (!ended) break;
        if (failed(*ended)) count_failure(verification.failures);
    }
}

}  // namespace korvane::corvat::network::circuits
