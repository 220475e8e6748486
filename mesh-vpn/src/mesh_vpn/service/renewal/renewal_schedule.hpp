// When a Home client renews its admission with its host: a plain value
// driven only by the instants it is given. A renewal is due every 10 s
// after the last answer (earlier at the renew-by instant), the host counts
// as silent 20 s after its last answer, and once the Home authorization's
// deadline has passed the renewal gives up.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <optional>

namespace korvane::mesh_vpn::service::renewal {

using platform::runtime::Instant;

inline constexpr std::chrono::seconds kRenewalInterval{10};
inline constexpr std::chrono::seconds kAnswerTimeout{20};

struct RenewalSchedule {
    Instant next_renewal{};
    // Expiry of the current Home authorization.
    Instant deadline{};
    // The start, or the host's last answer.
    Instant answered_at{};
    // An earlier renewal time; cleared whenever a renewal becomes due.
    std::optional<Instant> renew_by;
    // The host stayed silent for the answer timeout or a renewal could not
    // be delivered; set until the next answer.
    bool recovering = false;
    // The sharing visibility changed while a renewal was under way: the
    // next answer makes a renewal due at once.
    bool renew_after_answer = false;
};

enum class RenewalTick { Nothing, RenewalDue, NoAnswer, RenewalDueRecovering, Expired };

RenewalSchedule start_renewal_schedule(Instant now, Instant deadline, std::optional<Instant> renew_by);

// One evaluation; `idle`: no renewal worker runs. In this order: `Expired`
// at or after the deadline (nothing changes); `NoAnswer` once per silence
// (sets `recovering`, next renewal now); a due renewal while idle (next one
// 10 s later, renew-by cleared); else nothing.
RenewalTick poll_renewal_tick(RenewalSchedule& schedule, Instant now, bool idle);

// When `poll_renewal_tick` next has something to do: the deadline, the
// answer timeout while not recovering, and the due instant only while idle.
Instant next_renewal_wakeup(const RenewalSchedule& schedule, bool idle);

// Records an answer of the host with a fresh deadline and renew-by
// instant; returns whether the schedule was recovering.
bool reset_renewal_schedule(RenewalSchedule& schedule, Instant now, Instant deadline, std::optional<Instant> renew_by);

}  // namespace korvane::mesh_vpn::service::renewal
