// The renewal schedule driven through sequences of evaluations and answers
// at chosen instants: when renewals come due, the single silence report,
// the deadline, the renew-by instant and the wake-up instants in between.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/service/renewal/renewal_schedule.hpp"

namespace korvane::mesh_vpn::service::renewal {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Start at t0 = 1000 s with a deadline 60 s on.
const Instant t0 = Instant{} + 1000s;

// One row of a sequence. The tables fill it by position, so a new or moved field must keep this
// order or the rows change meaning.
struct Step {
    enum Kind { Poll, Answer, VisibilityChanged } kind = Poll;
    // Measured from t0, not from the previous step; two steps may share an instant, which shows
    // that the first one used up what was due.
    Ms at{};
    // False stands for a worker still running: a due renewal then neither fires nor counts as a
    // wake-up.
    bool idle = true;
    RenewalTick tick = RenewalTick::Nothing;  // Poll: the outcome; Answer: unused
    bool was_recovering = false;              // Answer: what the reset answers
    // The wake-up after this step, for the same idleness.
    std::optional<Ms> wakeup;
};

struct Case {
    std::string name;
    // Also measured from t0, and may be negative for an instant already past at the start.
    std::optional<Ms> renew_by;
    std::vector<Step> steps;
};

TEST(RenewalSchedule, SequencesOfEvaluations) {
    using enum RenewalTick;
    // The expected numbers follow from a 10 s interval, a 20 s silence timeout and the 60 s
    // deadline, the earliest relevant one being the wake-up. With renew-by at 4 s, the poll at 4 s
    // is due and moves the next renewal to 14 s; the poll at 14 s moves it to 24 s, so the silence
    // at 20 s comes first. An answer at 22 s shifts all three: renewal at 32 s, silence at 42 s,
    // deadline at 82 s.
    const std::vector<Case> cases = {
        {"due every 10 s while idle",
         std::nullopt,
         {{Step::Poll, 9999ms, true, Nothing, false, 10s},
          {Step::Poll, 10s, true, RenewalDue, false, 20s},
          {Step::Poll, 10s, true, Nothing, false, 20s}}},
        {"renew-by already past is due at once",
         -1s,
         {{Step::Poll, 0ms, true, RenewalDue, false, 10s}, {Step::Poll, 1ms, true, Nothing, false, 10s}}},
        {"renew-by before the interval",
         4s,
         {{Step::Poll, 3999ms, true, Nothing, false, 4s},
          {Step::Poll, 4s, true, RenewalDue, false, 14s},
          {Step::Poll, 14s, true, RenewalDue, false, 20s}}},
        {"a running worker holds a due renewal back",
         std::nullopt,
         {{Step::Poll, 15s, false, Nothing, false, 20s}, {Step::Poll, 15s, true, RenewalDue, false, 20s}}},
        {"silence exactly at 20 s, reported once",
         std::nullopt,
         {{Step::Poll, 19999ms, false, Nothing, false, 20s},
          {Step::Poll, 20s, false, NoAnswer, false, 60s},
          {Step::Poll, 20s, true, RenewalDueRecovering, false, 30s},
          {Step::Poll, 30s, true, RenewalDueRecovering, false, 40s},
          {Step::Poll, 45s, false, Nothing, false, 60s}}},
        {"expired exactly at the deadline whatever else is due",
         std::nullopt,
         {{Step::Poll, 59999ms, false, NoAnswer, false, 60s},
          // The renewal the silence made due is the earlier wake-up.
          {Step::Poll, 60s, true, Expired, false, 59999ms},
          {Step::Poll, 61s, false, Expired, false, 60s}}},
        {"an answer restarts the interval and the timeout",
         std::nullopt,
         {{Step::Answer, 5s, true, Nothing, false, 15s},
          {Step::Poll, 14999ms, true, Nothing, false, 15s},
          {Step::Poll, 15s, true, RenewalDue, false, 25s},
          {Step::Poll, 25s, false, NoAnswer, false, 65s}}},
        {"an answer ends the recovery",
         std::nullopt,
         {{Step::Poll, 20s, false, NoAnswer, false, 60s},
          {Step::Answer, 22s, true, Nothing, true, 32s},
          {Step::Poll, 42s, false, NoAnswer, false, 82s}}},
        {"a visibility change under way makes the answer's renewal immediate",
         std::nullopt,
         {{Step::VisibilityChanged, 3s, true, Nothing, false, std::nullopt},
          {Step::Answer, 5s, true, Nothing, false, 5s},
          {Step::Poll, 5s, true, RenewalDue, false, 15s}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Instant> renew_by;
        if (c.renew_by) renew_by = t0 + *c.renew_by;
        // One schedule runs through all steps of a case, so each expectation depends on the steps
        // before it; a new case starts afresh.
        RenewalSchedule schedule = start_renewal_schedule(t0, t0 + 60s, renew_by);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const Instant at = t0 + step.at;
            switch (step.kind) {
                // The poll also changes the schedule: after NoAnswer at 20 s, an idle poll at the
                // same instant gives RenewalDueRecovering instead of a second report.
                case Step::Poll: EXPECT_EQ(poll_renewal_tick(schedule, at, step.idle), step.tick); break;
                case Step::Answer:
                    // Each answer extends the deadline to 60 s after it.
                    EXPECT_EQ(reset_renewal_schedule(schedule, at, at + 60s, std::nullopt), step.was_recovering);
                    // Both flags must be down after every answer, whatever they were before, so a
                    // visibility change speeds up one renewal only.
                    EXPECT_FALSE(schedule.recovering);
                    EXPECT_FALSE(schedule.renew_after_answer);
                    break;
                // Set directly, without a call into the schedule; it takes effect at the next
                // answer, where the wake-up becomes the answer's own instant, 5 s in the table.
                case Step::VisibilityChanged: schedule.renew_after_answer = true; break;
            }
            // Checked after the step has changed the schedule; a step without a value skips the
            // check.
            if (step.wakeup) {
                EXPECT_EQ(next_renewal_wakeup(schedule, step.idle), t0 + *step.wakeup);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::renewal
