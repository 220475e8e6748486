#include "corvat/client/upload_pacing/upload_pacing.hpp"

#include "relay/circuit/circuit_record.hpp"

namespace korvane::corvat::client {

namespace runtime = platform::runtime;

UploadPacing::UploadPacing(std::shared_ptr<runtime::Clock> clock)
    : gate_(relay::transport::new_emission_gate(std::move(clock))), budget_id_(relay::circuit::new_circuit_id()) {}

void UploadPacing::apply_bandwidth_policy(std::uint64_t source, const std::optional<PacerPolicy>& policy) {
    apply_upload_bandwidth_policy(*this, source, policy);
}

UploadPacingPolicy UploadPacing::effective_policy() const {
    const std::lock_guard guard(lock_);
    const EffectivePacingPolicy& effective = sources_.effective();
    if (!effective.active) return {};
    return {effective.bytes_per_second, effective.work_quantum_bytes};
}

std::uint64_t UploadPacing::policy_revision() const {
    const std::lock_guard guard(lock_);
    return sources_.revision();
}

std::shared_ptr<UploadPacing> new_upload_pacing(std::shared_ptr<runtime::Clock> clock) {
    return std::make_shared<UploadPacing>(std::move(clock));
}

std::shared_ptr<UploadPacing> new_upload_pacing() {
    return new_upload_pacing(runtime::system_clock());
}

void apply_upload_bandwidth_policy(UploadPacing& pacing, std::uint64_t source,
                                   const std::optional<PacerPolicy>& policy) {
    std::uint64_t revision = 0;
    EffectivePacingPolicy effective;
    {
        const std::lock_guard guard(pacing.lock_);
        const auto changed = pacing.sources_.apply(source, policy);
        if (!changed) return;
        effective = *changed;
        revision = pacing.sources_.revision();
        // Under the aggregation lock, so that the gate sees the changes in
        // the order they were made.
        relay::transport::set_emission_policy(pacing.gate_, effective.active, effective.bytes_per_second,
                                              effective.work_quantum_bytes);
    }
    log_effective_policy_change("upload", pacing.budget_id_, revision, effective);
}

}  // namespace korvane::corvat::client
