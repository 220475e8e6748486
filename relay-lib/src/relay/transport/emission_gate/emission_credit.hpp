// Arithmetic and checks that the emission gate's source files share: 128-bit
// saturating credit sums, when a shortfall of credit will have accrued, the
// free part of the gate's byte window, and whether a policy change
// invalidates a reservation. The relay client's download pacing counts its
// credit in the same units and uses the first four; the rest is for the
// gate's own code only.
#pragma once

#include "relay/transport/emission_gate/emission_gate.hpp"

namespace korvane::relay::transport::emission_credit {

EmissionUnits saturating_add(EmissionUnits a, EmissionUnits b);
EmissionUnits saturating_sub(EmissionUnits a, EmissionUnits b);
EmissionUnits units_of(std::uint64_t bytes);

// now + ceil((needed - credit) / rate) nanoseconds, saturating; `now` when
// the credit already covers the need. `bytes_per_second` is not zero.
EmissionInstant ready_instant(EmissionInstant now, EmissionUnits needed, EmissionUnits credit,
                              std::uint64_t bytes_per_second);

// The emission limit less what live charged reservations hold.
EmissionUnits free_window(const EmissionCreditBucket& bucket);

// Enforced now, with a zero rate or a generation other than `generation`.
bool policy_changed_for(const EmissionCreditBucket& bucket, std::uint64_t generation);

// Wakes the scheduler after the lock is given up, when one was running at
// the change (nobody else waits on the gate's notifier).
void wake_scheduler(detail::EmissionGateShared& gate, bool scheduler_running);

}  // namespace korvane::relay::transport::emission_credit
