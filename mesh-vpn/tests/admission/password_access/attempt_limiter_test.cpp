// The attempt limiter's numbers, driven on a hand-set clock.
#include <gtest/gtest.h>

#include <string>

#include "mesh_vpn/admission/password_access/attempts/attempt_limiter.hpp"

namespace korvane::mesh_vpn::admission::password_access {
namespace {

using namespace std::chrono_literals;

// Far from the zero instant, so subtracting a 60 s window still gives a positive time.
const Instant kStart = Instant{} + 1000h;

// One let-through check that ends in a wrong password.
void fail(PasswordAttemptLimiter& limiter, const std::string& identity, Instant now) {
    // The check answers true for a refusal, so false means let through. A check that was let
    // through stays in progress until it is recorded or released.
    ASSERT_FALSE(password_attempt_limiter_check(limiter, identity, now)) << identity;
    password_attempt_limiter_record(limiter, identity, now);
}

// An unknown client reads as 0, so a zero alone does not tell whether the client is still stored.
std::uint32_t failures(const PasswordAttemptLimiter& limiter, const std::string& identity) {
    const auto found = limiter.clients().find(identity);
    return found == limiter.clients().end() ? 0 : found->second.failures;
}

TEST(PasswordAttemptLimiter, RefusesTheSixthAttemptUntilTheBurstExpires) {
    auto limiter = new_password_attempt_limiter();
    // The failures fall at 0, 10, 20, 30 and 40 s. The first one starts the 60 s burst.
    for (int i = 0; i < 5; ++i)
        fail(limiter, "alice", kStart + std::chrono::seconds(i * 10));
    // Refusals record nothing and do not move the deadline.
    EXPECT_TRUE(password_attempt_limiter_check(limiter, "alice", kStart + 50s));
    EXPECT_TRUE(password_attempt_limiter_check(limiter, "alice", kStart + 59s + 999ms));
    EXPECT_EQ(failures(limiter, "alice"), 5u);
    // The host-wide window holds five entries, so the refused checks were not added to it either.
    EXPECT_EQ(limiter.window_size(), 5u);
    // Other clients are unaffected.
    EXPECT_FALSE(password_attempt_limiter_check(limiter, "bob", kStart + 50s));
    // Ends bob's open check without counting a failure.
    password_attempt_limiter_release(limiter, "bob");
    // 60 s after the first failure the count starts again.
    fail(limiter, "alice", kStart + 60s);
    // The failures from 10 to 40 s are less than 60 s old here. A sliding count would give 5; the
    // answer 1 shows that the whole burst is dropped at once.
    EXPECT_EQ(failures(limiter, "alice"), 1u);
}

TEST(PasswordAttemptLimiter, CountsChecksInProgressAgainstTheClient) {
    auto limiter = new_password_attempt_limiter();
    // Four failures plus one open check make five, which uses up the client's limit before the
    // open check has an outcome.
    for (int i = 0; i < 4; ++i)
        fail(limiter, "alice", kStart);
    EXPECT_FALSE(password_attempt_limiter_check(limiter, "alice", kStart));
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(password_attempt_limiter_check(limiter, "alice", kStart));
    // A right password releases the check: the failures stay 4.
    password_attempt_limiter_release(limiter, "alice");
    // Seven refusals came after one open check, yet a single release brings the number to 0:
    // refused checks are not counted as in progress.
    EXPECT_EQ(limiter.in_progress("alice"), 0u);
    EXPECT_EQ(failures(limiter, "alice"), 4u);
    EXPECT_FALSE(password_attempt_limiter_check(limiter, "alice", kStart + 1s));
    // Turns the open check into the fifth failure, so the next check at the same instant is
    // refused.
    password_attempt_limiter_record(limiter, "alice", kStart + 1s);
    EXPECT_TRUE(password_attempt_limiter_check(limiter, "alice", kStart + 1s));
}

// The host-wide limit counts let-through checks whatever their outcome: here all 64 are released
// and none is a failure.
TEST(PasswordAttemptLimiter, LimitsTheHostTo64ChecksPerWindow) {
    auto limiter = new_password_attempt_limiter();
    for (int i = 0; i < 64; ++i) {
        const std::string identity = "client-" + std::to_string(i);
        ASSERT_FALSE(password_attempt_limiter_check(limiter, identity, kStart + std::chrono::milliseconds(i)));
        password_attempt_limiter_release(limiter, identity);
    }
    EXPECT_TRUE(password_attempt_limiter_check(limiter, "client-64", kStart + 1s));
    // Answering true starts a pause of 10 s: due at 1 s, not yet at 10.999 s, and due again at 11
    // s.
    EXPECT_TRUE(password_attempt_limiter_warning_due(limiter, kStart + 1s));
    EXPECT_FALSE(password_attempt_limiter_warning_due(limiter, kStart + 10s + 999ms));
    EXPECT_TRUE(password_attempt_limiter_warning_due(limiter, kStart + 11s));
    // The first stamp expires 60 s after its check.
    EXPECT_FALSE(password_attempt_limiter_check(limiter, "client-64", kStart + 60s));
    // The stamps are 1 ms apart, so at 60 s just the first has expired. client-64 took that one
    // place, and client-65 finds the window full again.
    EXPECT_TRUE(password_attempt_limiter_check(limiter, "client-65", kStart + 60s));
}

TEST(PasswordAttemptLimiter, The257thClientTakesTheOldestPlace) {
    auto limiter = new_password_attempt_limiter();
    // Records failures without checks, which keeps the host-wide limit of 64 out of the way. Two
    // for each client make a kept entry, at 2, distinct from a newly made one, at 1.
    for (int i = 0; i < 256; ++i) {
        const auto now = kStart + std::chrono::milliseconds(i);
        password_attempt_limiter_record(limiter, "client-" + std::to_string(i), now);
        password_attempt_limiter_record(limiter, "client-" + std::to_string(i), now);
    }
    ASSERT_EQ(limiter.clients().size(), 256u);
    password_attempt_limiter_record(limiter, "client-256", kStart + 1s);
    EXPECT_EQ(limiter.clients().size(), 256u);
    // client-0 has the earliest failures and gives up its place; its 0 means that it is no longer
    // stored.
    EXPECT_EQ(failures(limiter, "client-0"), 0u);
    EXPECT_EQ(failures(limiter, "client-1"), 2u);
    EXPECT_EQ(failures(limiter, "client-256"), 1u);
    // The evicted client starts again from one failure.
    password_attempt_limiter_record(limiter, "client-0", kStart + 2s);
    EXPECT_EQ(failures(limiter, "client-0"), 1u);
    // The table is full again when client-0 returns, so client-1, by now the oldest, is removed in
    // turn.
    EXPECT_EQ(failures(limiter, "client-1"), 0u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::password_access
