/*
 * Keeps the policy of each source in a map and mirrors it in two ordered sets, one sorted by rate
 * and one by quantum. The first element of a set is then its minimum, so finding the effective
 * policy takes no scan over the sources. A change goes through the map and both sets together,
 * after which the minima are read again and compared with the stored result. Nothing here locks,
 * so callers must serialize access.
 */
#include "corvat/client/pacing_sources/pacing_sources.hpp"

#include <limits>
#include <vector>

#include "platform/logging/logger.hpp"

namespace korvane::corvat::client {

namespace logging = platform::logging;

std::optional<EffectivePacingPolicy> PacingSources::apply(std::uint64_t source,
                                                          const std::optional<PacerPolicy>& policy) {
    const auto found = sources_.find(source);
    const std::optional<PacerPolicy> old =
        found == sources_.end() ? std::nullopt : std::optional<PacerPolicy>(found->second);
    if (old == policy) return std::nullopt;
    if (old) {
        // The set keys are rebuilt from the old values, so they must equal what was inserted; a
        // stale key left behind would keep holding down the minimum.
        by_rate_.erase({old->bytes_per_second, old->work_quantum_bytes, source});
        by_quantum_.erase({old->work_quantum_bytes, source});
        sources_.erase(found);
    }
    if (policy) {
        sources_.emplace(source, *policy);
        by_rate_.emplace(policy->bytes_per_second, policy->work_quantum_bytes, source);
        by_quantum_.emplace(policy->work_quantum_bytes, source);
    }
    const EffectivePacingPolicy next = candidate();
    if (next == effective_) return std::nullopt;
    effective_ = next;
    // At the largest value the revision stays put instead of wrapping to 0.
    if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
    return effective_;
}

EffectivePacingPolicy PacingSources::candidate() const {
    if (sources_.empty()) return {};
    // The two minima may come from different sources: with rate 100 and quantum 50 from one, 200
    // and 10 from another, the result is 100 and 10.
    return {true, std::get<0>(*by_rate_.begin()), by_quantum_.begin()->first};
}

void log_effective_policy_change(std::string_view direction, std::string_view budget_id, std::uint64_t revision,
                                 const EffectivePacingPolicy& policy) {
    if (!logging::enabled(kThroughputDiagnosticsTarget, logging::Level::info)) return;
    std::vector<logging::Field> fields{logging::field("direction", direction), logging::field("budget_id", budget_id),
                                       logging::field("policy_revision", revision)};
    if (policy.active) fields.push_back(logging::field("effective_bytes_per_second", policy.bytes_per_second));
    fields.push_back(logging::field("work_quantum_bytes", policy.work_quantum_bytes));
    logging::dispatch(logging::Event{kThroughputDiagnosticsTarget, logging::Level::info,
                                     "Effective bandwidth policy changed", std::move(fields)});
}

}  // namespace korvane::corvat::client
