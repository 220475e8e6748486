#include "corvat/client/download_pacing/download_pacing.hpp"

#include <algorithm>
#include <chrono>

#include "relay/circuit/circuit_record.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/emission_gate/emission_credit.hpp"

namespace korvane::corvat::client {

namespace runtime = platform::runtime;
namespace credit = relay::transport::emission_credit;
namespace metrics = relay::metrics;

namespace {

// One second of the rate, never more than the largest payload, raised to
// the request in hand when that is larger.
PacingUnits credit_cap(std::uint64_t bytes_per_second, std::uint64_t request) {
    const std::uint64_t bytes = std::min<std::uint64_t>(bytes_per_second, relay::protocol::kMaxStreamBytes);
    return credit::units_of(std::max(bytes, request));
}

// Adds what `bytes_per_second` earned since `last_refill` (nothing when the
// clock did not move on), saturating, and lowers the sum to `cap`.
void refill(PacingUnits& units, runtime::Instant& last_refill, std::uint64_t bytes_per_second, PacingUnits cap,
            runtime::Instant now) {
    if (now > last_refill) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill).count();
        // Below 2^63 nanoseconds times below 2^64 bytes a second: no wrap.
        units = credit::saturating_add(units, PacingUnits{static_cast<std::uint64_t>(elapsed)} * bytes_per_second);
        last_refill = now;
    }
    units = std::min(units, cap);
}

std::optional<metrics::ReceivePhaseTimer> begin_pacing_wait() {
    return metrics::relay_metrics().begin_receive_phase(
        static_cast<std::uint8_t>(metrics::ReceivePhase::DownloadPacingWait));
}

void finish_pacing_wait(std::optional<metrics::ReceivePhaseTimer>& timer, bool failed) {
    if (timer) timer->finish(failed ? metrics::PhaseOutcome::failed : metrics::PhaseOutcome::succeeded);
}

// The admission loop of `await_download_admission`. Each wait is bounded by
// the deadline, and after every wake-up the credit is asked for before the
// deadline is looked at, so credit due at the very instant the deadline
// passes is still granted, whichever of the two wake-ups comes first. Only
// this loop debits credit, so a wait the deadline cuts short loses none.
runtime::Task<std::expected<DownloadWait, DownloadPacingError>> admit_in_turn(std::shared_ptr<DownloadPacing> pacing,
                                                                              std::uint64_t bytes,
                                                                              runtime::Instant deadline) {
    auto policy = pacing->subscribe_policy();
    runtime::Clock& clock = pacing->clock();
    for (;;) {
        const auto admission = try_admit_download(*pacing, bytes);
        if (!admission) co_return std::unexpected(admission.error());
        if (admission->kind == DownloadAdmission::Kind::Granted ||
            admission->kind == DownloadAdmission::Kind::Unpaced) {
            co_return DownloadWait::Admitted;
        }
        if (clock.now() >= deadline) co_return DownloadWait::Expired;
        auto timer = begin_pacing_wait();
        if (admission->kind == DownloadAdmission::Kind::ZeroRate) {
            const auto changed = co_await runtime::deadline(clock, deadline, policy.changed());
            // Past the deadline the timer is dropped: recorded as cancelled.
            if (!changed) continue;
            finish_pacing_wait(timer, !*changed);
            if (!*changed) co_return std::unexpected(DownloadPacingError::PolicyChanged);
        } else {
            const auto waited = co_await runtime::deadline(
                clock, deadline, pacing->deadline_queue().wait(clock, admission->ready, policy));
            if (!waited) continue;
            finish_pacing_wait(timer, !*waited);
            if (!*waited) co_return std::unexpected(waited->error());
        }
    }
}

}  // namespace

DownloadPacing::DownloadPacing(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)),
      budget_id_(relay::circuit::new_circuit_id()),
      last_refill_(clock_->now()),
      policy_watch_(runtime::watch::channel(EffectivePacingPolicy{}).first) {}

void DownloadPacing::apply_bandwidth_policy(std::uint64_t source, const std::optional<PacerPolicy>& policy) {
    apply_download_bandwidth_policy(*this, source, policy);
}

DownloadPacing::View DownloadPacing::view() const {
    const std::lock_guard guard(lock_);
    return {credit_, last_refill_, sources_.effective(), sources_.revision(), sources_.source_count()};
}

std::shared_ptr<DownloadPacing> new_download_pacing(std::shared_ptr<runtime::Clock> clock) {
    return std::make_shared<DownloadPacing>(std::move(clock));
}

std::shared_ptr<DownloadPacing> new_download_pacing() {
    return new_download_pacing(runtime::system_clock());
}

void apply_download_bandwidth_policy(DownloadPacing& pacing, std::uint64_t source,
                                     const std::optional<PacerPolicy>& policy) {
    std::uint64_t revision = 0;
    EffectivePacingPolicy effective;
    {
        const std::lock_guard guard(pacing.lock_);
        const EffectivePacingPolicy old = pacing.sources_.effective();
        const auto changed = pacing.sources_.apply(source, policy);
        if (!changed) return;
        effective = *changed;
        revision = pacing.sources_.revision();
        const runtime::Instant now = pacing.clock_->now();
        if (old.active) {
            refill(pacing.credit_, pacing.last_refill_, old.bytes_per_second, credit_cap(old.bytes_per_second, 0), now);
        } else {
            pacing.credit_ = 0;
        }
        pacing.last_refill_ = std::max(pacing.last_refill_, now);
        const PacingUnits cap = credit_cap(effective.bytes_per_second, 0);
        if (!effective.active) {
            pacing.credit_ = 0;
        } else if (!old.active || old.bytes_per_second == 0) {
            pacing.credit_ = cap;
        } else {
            pacing.credit_ = std::min(pacing.credit_, cap);
        }
        pacing.policy_watch_.send_replace(effective);
    }
    log_effective_policy_change("download", pacing.budget_id_, revision, effective);
}

std::expected<DownloadAdmission, DownloadPacingError> try_admit_download(DownloadPacing& pacing, std::uint64_t bytes) {
    if (bytes > relay::protocol::kMaxStreamBytes) return std::unexpected(DownloadPacingError::PacketTooLarge);
    const runtime::Instant now = pacing.clock_->now();
    const std::lock_guard guard(pacing.lock_);
    const EffectivePacingPolicy& effective = pacing.sources_.effective();
    if (!effective.active) return DownloadAdmission{DownloadAdmission::Kind::Unpaced};
    const std::uint64_t rate = effective.bytes_per_second;
    refill(pacing.credit_, pacing.last_refill_, rate, credit_cap(rate, bytes), now);
    if (rate == 0) return DownloadAdmission{DownloadAdmission::Kind::ZeroRate};
    const PacingUnits need = credit::units_of(bytes);
    if (pacing.credit_ >= need) {
        pacing.credit_ -= need;
        return DownloadAdmission{DownloadAdmission::Kind::Granted};
    }
    return DownloadAdmission{DownloadAdmission::Kind::WaitUntil,
                             credit::ready_instant(now, need, pacing.credit_, rate)};
}

runtime::Task<std::expected<DownloadWait, DownloadPacingError>> await_download_admission(
    std::shared_ptr<DownloadPacing> pacing, std::uint64_t bytes, runtime::Instant deadline) {
    // This frame's reference keeps the clock alive until every wait ended.
    co_return co_await admit_in_turn(pacing, bytes, deadline);
}

}  // namespace korvane::corvat::client
