/*
 * Keeps the renewal timing in a RenewalSchedule that the caller owns and passes to each call. The
 * caller polls it, sleeps until next_renewal_wakeup, and resets it when the host answers. No clock
 * is read and no lock is taken here, so calls on one schedule must not overlap.
 */
#include "mesh_vpn/service/renewal/renewal_schedule.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::service::renewal {

namespace {

Instant due_instant(const RenewalSchedule& schedule) {
    return schedule.renew_by ? std::min(schedule.next_renewal, *schedule.renew_by) : schedule.next_renewal;
}

}  // namespace

RenewalSchedule start_renewal_schedule(Instant now, Instant deadline, std::optional<Instant> renew_by) {
    return RenewalSchedule{.next_renewal = now + kRenewalInterval,
                           .deadline = deadline,
                           .answered_at = now,
                           .renew_by = renew_by,
                           .recovering = false,
                           .renew_after_answer = false};
}

// Reports one outcome per call. Started at 0 s with a deadline at 60 s and no answers, idle polls
// give RenewalDue at 10 s and NoAnswer at 20 s; a second poll at 20 s gives RenewalDueRecovering
// and moves the next renewal to 30 s.
RenewalTick poll_renewal_tick(RenewalSchedule& schedule, Instant now, bool idle) {
    if (now >= schedule.deadline) return RenewalTick::Expired;
    if (!schedule.recovering && now >= schedule.answered_at + kAnswerTimeout) {
        schedule.recovering = true;
        schedule.next_renewal = now;
        return RenewalTick::NoAnswer;
    }
    if (idle && now >= due_instant(schedule)) {
        schedule.next_renewal = now + kRenewalInterval;
        // A renew-by instant left in place would stay in the past and make each idle poll due
        // again.
        schedule.renew_by.reset();
        return schedule.recovering ? RenewalTick::RenewalDueRecovering : RenewalTick::RenewalDue;
    }
    return RenewalTick::Nothing;
}

Instant next_renewal_wakeup(const RenewalSchedule& schedule, bool idle) {
    Instant wakeup = schedule.deadline;
    if (!schedule.recovering) wakeup = std::min(wakeup, schedule.answered_at + kAnswerTimeout);
    // While a worker runs, a due instant already passed would yield a wakeup in the past for which
    // poll does nothing.
    if (idle) wakeup = std::min(wakeup, due_instant(schedule));
    return wakeup;
}

bool reset_renewal_schedule(RenewalSchedule& schedule, Instant now, Instant deadline, std::optional<Instant> renew_by) {
    const bool was_recovering = schedule.recovering;
    schedule.answered_at = now;
    // Reads renew_after_answer before it is cleared below; a reset at 30 s makes the next renewal
    // due at 30 s if it was set, else at 40 s.
    schedule.next_renewal = schedule.renew_after_answer ? now : now + kRenewalInterval;
    schedule.deadline = deadline;
    schedule.renew_by = renew_by;
    schedule.recovering = false;
    schedule.renew_after_answer = false;
    return was_recovering;
}

}  // namespace korvane::mesh_vpn::service::renewal
