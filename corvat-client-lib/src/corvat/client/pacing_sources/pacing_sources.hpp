// The bandwidth policies that relays assign one local identity for one
// direction, one per relay connection (its budget id is the source key),
// reduced to the most restrictive effective policy: the smallest rate and,
// separately, the smallest work quantum over every source. Download and
// upload pacing each keep one under their own lock, and log every change of
// the effective policy the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "relay/circuit/bandwidth_update.hpp"

namespace korvane::corvat::client {

using relay::circuit::PacerPolicy;

// Inactive: no source is installed, nothing is paced; rate and quantum are
// then 0.
struct EffectivePacingPolicy {
    bool active = false;
    std::uint64_t bytes_per_second = 0;
    std::uint32_t work_quantum_bytes = 0;
    friend bool operator==(const EffectivePacingPolicy&, const EffectivePacingPolicy&) = default;
};

class PacingSources {
public:
    // Installs, replaces or (with no policy) removes the source's policy.
    // Returns the new effective policy when it changed, which also advances
    // the revision; nothing when the source already had exactly this policy
    // or the minima stay as they were.
    std::optional<EffectivePacingPolicy> apply(std::uint64_t source, const std::optional<PacerPolicy>& policy);

    const EffectivePacingPolicy& effective() const { return effective_; }
    // Effective-policy changes so far, saturating.
    std::uint64_t revision() const { return revision_; }
    std::size_t source_count() const { return sources_.size(); }

private:
    EffectivePacingPolicy candidate() const;

    std::map<std::uint64_t, PacerPolicy> sources_;
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> by_rate_;
    std::set<std::pair<std::uint32_t, std::uint64_t>> by_quantum_;
    EffectivePacingPolicy effective_;
    std::uint64_t revision_ = 0;
};

inline constexpr std::string_view kThroughputDiagnosticsTarget = "corvat_client_lib::throughput_diagnostics";

// The one INFO line of an effective-policy change, `direction` "download" or
// "upload"; the rate field is left out while the policy is inactive.
void log_effective_policy_change(std::string_view direction, std::string_view budget_id, std::uint64_t revision,
                                 const EffectivePacingPolicy& policy);

}  // namespace korvane::corvat::client
