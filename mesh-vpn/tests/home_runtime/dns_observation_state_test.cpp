/*
 * Drives the calls that hand out observation tickets, record an observation and read the newest
 * one back, all against the observation state inside the endpoint's shared authorization. The
 * tests reach into that state through its read and write guards to put a counter next to its
 * limit, which no real number of calls could do. Refusals are compared as full error text, so a
 * change of wording fails here as well as a change of behaviour. Ages can be checked exactly
 * because the tests advance the fixture's clock themselves.
 */
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "home_runtime/home_endpoint_fixture.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

using namespace std::chrono_literals;
namespace authz = admission::home_authorization;

class HomeDnsObservationTest : public test::HomeEndpointTest {};

// The ticket counter and the count of recorded observations both give this text at 2^64-1, so the
// text alone does not tell which one ran out.
constexpr const char* kExhausted = "service state error: Home DNS observation counter is exhausted";

// A consistent TCP answer with code 0, so that a test changes only the fields it is about. The
// sequence must be above zero to be consistent. The age stays zero here because a reading takes
// its age from the clock.
HomeDnsObservation answered(std::uint64_t sequence) {
    return HomeDnsObservation{.sequence = sequence,
                              .query_ordinal = 1,
                              .transport = HomeDnsTransport::Tcp,
                              .outcome = HomeDnsOutcome{.response_code = 0, .failed = false, .failure = std::nullopt},
                              .age = {}};
}

// Turns a result of any success type into its error's text, so that refusals of the different
// calls can be compared in the same way.
template <class T>
std::string error_text(const std::expected<T, ServiceError>& result) {
    return result ? "" : errors::to_string(result.error());
}

TEST_F(HomeDnsObservationTest, ObservationTicketsCountFromOneAndStopForGoodAtTheLastValue) {
    const HomeEndpointHandles handles = bound(client_opens());
    for (std::uint64_t expected = 1; expected <= 2; ++expected) {
        const auto ticket = next_home_dns_observation(handles, 7);
        ASSERT_TRUE(ticket);
        // The first ticket is 1 because an observation with sequence 0 is refused as inconsistent.
        EXPECT_EQ(ticket->sequence, expected);
        EXPECT_EQ(ticket->kind, 7u);
        EXPECT_EQ(ticket->record, handles.record);
        EXPECT_EQ(ticket->authorization.shared(), handles.authorization.shared());
    }
    // The counter holds the last ticket handed out, so 2^64-2 leaves exactly one more, 2^64-1. The
    // write guard is a temporary that is gone at the end of this statement, before the next call
    // needs the state.
    handles.authorization.shared()->dns_observations().write()->tickets = UINT64_MAX - 1;
    EXPECT_EQ(next_home_dns_observation(handles, 0).value().sequence, UINT64_MAX);
    // The counter at 2^64-1: exhausted, and every later call says so.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(error_text(next_home_dns_observation(handles, 0)), kExhausted);
        // Reading and recording take no ticket, yet they are refused too: an exhausted ticket
        // counter closes the whole state.
        EXPECT_EQ(error_text(read_home_dns_observation(handles)), kExhausted);
        EXPECT_EQ(error_text(record_home_dns_observation(handles, answered(9), 0)), kExhausted);
    }
    // The refused calls left the counter at its top. A wrap to 0 would hand out sequences that
    // were already used.
    EXPECT_EQ(handles.authorization.shared()->dns_observations().read()->tickets, UINT64_MAX);
}

TEST_F(HomeDnsObservationTest, ObservationsRefusedWhenNotApplicableUnavailableOrEnded) {
    authz::HomeLeaseRecord lease;
    // The flag sits on the lease, so the endpoint is live and bound and the lease alone causes the
    // refusal.
    lease.dns_observation_not_applicable = true;
    const HomeEndpointHandles unobserved = bound(client_opens(0x51), lease);
    EXPECT_EQ(error_text(next_home_dns_observation(unobserved, 0)),
              "service state error: Home DNS observation is not applicable");

    const HomeEndpointHandles poisoned = bound(client_opens(0x52));
    try {
        // Throwing while the write guard is held poisons the state: the guard is destroyed during
        // unwinding, and afterwards all three calls report the state as unavailable. The catch
        // only keeps the exception from failing the test.
        auto guard = poisoned.authorization.shared()->dns_observations().write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(error_text(next_home_dns_observation(poisoned, 0)),
              "service state error: Home authorization state is unavailable");
    EXPECT_EQ(error_text(read_home_dns_observation(poisoned)),
              "service state error: Home authorization state is unavailable");
    EXPECT_EQ(error_text(record_home_dns_observation(poisoned, answered(1), 0)),
              "service state error: Home authorization state is unavailable");

    const auto session = client_opens(0x53);
    const HomeEndpointHandles ended = bound(session);
    // Ends the session while the test still holds handles to its endpoint. The calls must
    // therefore look for a live session and not take the handles as proof of one.
    host_sessions()->registry->sessions.remove(session->session_id());
    const std::string no_endpoint =
        "security validation failed: Home payload has no matching live authenticated endpoint";
    EXPECT_EQ(error_text(next_home_dns_observation(ended, 0)), no_endpoint);
    EXPECT_EQ(error_text(read_home_dns_observation(ended)), no_endpoint);
    EXPECT_EQ(error_text(record_home_dns_observation(ended, answered(1), 0)), no_endpoint);
    // No ticket was used up, so the endpoint is checked before anything is counted.
    EXPECT_EQ(ended.authorization.shared()->dns_observations().read()->tickets, 0u);
}

TEST_F(HomeDnsObservationTest, RecordKeepsTheNewestObservationAndReadGivesItsAge) {
    const HomeEndpointHandles handles = bound(client_opens());
    // Nothing recorded yet is a successful read without a reading, not an error.
    EXPECT_EQ(read_home_dns_observation(handles).value(), std::nullopt);

    ASSERT_TRUE(record_home_dns_observation(handles, answered(5), 0));
    clock_->advance(3s);
    auto reading = read_home_dns_observation(handles).value();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->age, 3s);
    EXPECT_EQ(reading->observation.sequence, 5u);
    // The count follows accepted observations and not their sequences: sequence 5 is the first to
    // arrive, so the count is 1.
    EXPECT_EQ(reading->observation.count, 1u);
    // The stored form uses plain numbers: transport is 1 for TCP and 0 for UDP, and result is 0
    // for this answer and 1 for the timeout below.
    EXPECT_EQ(reading->observation.transport, 1);
    EXPECT_EQ(reading->observation.result, 0);
    EXPECT_FALSE(reading->observation.repeat);

    // Not newer than the last: nothing changes.
    const HomeDnsLatestObservation before = reading->observation;
    // Both calls succeed although they are ignored. The equal sequence 5 brings the repeat flag,
    // which must not reach the stored observation either.
    ASSERT_TRUE(record_home_dns_observation(handles, answered(5), kHomeDnsRepeatFlag));
    ASSERT_TRUE(record_home_dns_observation(handles, answered(4), 0));
    EXPECT_EQ(read_home_dns_observation(handles).value()->observation, before);

    // An inconsistent outcome is refused before anything is counted.
    HomeDnsObservation inconsistent = answered(8);
    // Sequence 8 would be new enough, so only the outcome can cause the refusal: a timeout has no
    // response and cannot carry a response code.
    inconsistent.outcome = HomeDnsOutcome{.response_code = 0, .failed = true, .failure = HomeDnsFailure::Timeout};
    EXPECT_EQ(error_text(record_home_dns_observation(handles, inconsistent, 0)),
              "VPN protocol error: Home DNS observation is inconsistent");

    HomeDnsObservation timed_out = answered(6);
    timed_out.transport = HomeDnsTransport::Udp;
    timed_out.outcome =
        HomeDnsOutcome{.response_code = std::nullopt, .failed = true, .failure = HomeDnsFailure::Timeout};
    // The flags are kept whole, here the repeat bit with 3 beside it, and the repeat field
    // reflects that bit.
    ASSERT_TRUE(record_home_dns_observation(handles, timed_out, kHomeDnsRepeatFlag | 3));
    reading = read_home_dns_observation(handles).value();
    EXPECT_EQ(reading->age, 0s);
    EXPECT_EQ(reading->observation.sequence, 6u);
    // Only sequences 5 and 6 were counted; the repeated, the older and the inconsistent
    // observation were not.
    EXPECT_EQ(reading->observation.count, 2u);
    EXPECT_EQ(reading->observation.flags, kHomeDnsRepeatFlag | 3);
    EXPECT_TRUE(reading->observation.repeat);
    EXPECT_EQ(reading->observation.transport, 0);
    EXPECT_EQ(reading->observation.result, 1);

    // The record's count at 2^64-1: exhausted, the newest one kept.
    handles.authorization.shared()->dns_observations().write()->count = UINT64_MAX;
    EXPECT_EQ(error_text(record_home_dns_observation(handles, answered(7), 0)), kExhausted);
    EXPECT_EQ(error_text(read_home_dns_observation(handles)), kExhausted);
    // Looked up in the state directly, because the reading call itself is refused by now. Sequence
    // 7 must not have replaced 6.
    EXPECT_EQ(handles.authorization.shared()->dns_observations().read()->last_sequence, 6u);
}

// What the host's acceptance carries of the newest reading: the recorded
// observation as it was, its age the reading's, and consistent.
TEST_F(HomeDnsObservationTest, TheSnapshotOfAReadingIsTheRecordedObservationWithItsAge) {
    const HomeEndpointHandles handles = bound(client_opens());
    HomeDnsObservation refused = answered(2);
    refused.query_ordinal = 7;
    refused.outcome = HomeDnsOutcome{.response_code = 2, .failed = true, .failure = HomeDnsFailure::ErrorResponse};
    HomeDnsObservation timed_out = answered(3);
    timed_out.transport = HomeDnsTransport::Udp;
    timed_out.outcome =
        HomeDnsOutcome{.response_code = std::nullopt, .failed = true, .failure = HomeDnsFailure::Timeout};
    // The sequences rise from 1 to 3 because an observation that is not newer than the last is
    // ignored, and the reading would then still show the earlier one.
    for (const HomeDnsObservation& recorded : {answered(1), refused, timed_out}) {
        SCOPED_TRACE(recorded.sequence);
        ASSERT_TRUE(record_home_dns_observation(handles, recorded, 0));
        clock_->advance(1500ms);
        const auto reading = read_home_dns_observation(handles).value();
        ASSERT_TRUE(reading);
        const HomeDnsObservation snapshot = home_dns_observation_snapshot(*reading);
        HomeDnsObservation expected = recorded;
        // 1500 ms is 1 second and 500,000,000 nanoseconds. Every other field has to survive the
        // trip through the stored form, including the query ordinal 7 and the missing response
        // code.
        expected.age = {1, 500'000'000};
        EXPECT_EQ(snapshot, expected);
        EXPECT_TRUE(check_dns_observation(snapshot));
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
