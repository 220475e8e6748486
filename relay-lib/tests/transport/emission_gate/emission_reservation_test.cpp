// A reservation after its grant: shrinking it, starting it, and what its
// release gives back; the gate's preparation permits and a sender's batch
// admission count; the gate's error texts and how QUIC's connect, write and
// emission errors travel in the general error value.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "quic/errors/connect_error.hpp"
#include "quic/errors/emission_policy_changed.hpp"
#include "quic/errors/stream_errors.hpp"
#include "relay/transport/emission_gate/batch_admission.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "relay/transport/send_errors.hpp"
#include "support/emission_gate_support.hpp"
#include "support/error_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace korvane::relay::transport {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::units;
using test::view;

// A gate at 1,000 bytes per second that starts with 1,000 bytes of credit.
struct MeteredGate : test::MeteredGate {
    // Both base arguments are 1000: the first is the rate in bytes per second, the second the
    // credit at hand from the start. A reservation of up to 1,000 bytes can therefore be charged
    // at once, without the clock moving.
    MeteredGate() : test::MeteredGate(1000, 1000) {}
};

// One resize attempt on an 800-byte reservation. At most one of the two flags is set in a row, so
// each refusal has a single cause. The last two fields are in emission units, not bytes, which is
// why the rows wrap byte counts in units().
struct ResizeRow {
    const char* name;
    bool start_first;
    bool zero_rate_first;
    std::uint64_t new_bytes;
    std::string_view failure;  // empty: the resize succeeds
    EmissionUnits credit_after;
    EmissionUnits outstanding_after;
};

class Resize : public ::testing::TestWithParam<ResizeRow> {};

// An 800-byte charged reservation leaves 200 bytes of credit.
TEST_P(Resize, OnlyShrinksAnUnstartedReservationOfTheCurrentPolicy) {
    const ResizeRow& row = GetParam();
    MeteredGate metered;
    EmissionReservation reservation = metered.reserve(800);
    if (row.start_first) {
        ASSERT_TRUE(start_emission_reservation(reservation));
    }
    // This has to follow the reservation: 800 bytes were granted under the first policy, and the
    // switch to a zero rate makes that grant outdated before the resize is tried.
    if (row.zero_rate_first) set_emission_policy(metered.gate, true, 0, 0);
    auto resized = resize_emission_reservation(reservation, row.new_bytes);
    if (row.failure.empty()) {
        ASSERT_TRUE(resized) << resized.error().message();
        EXPECT_EQ(reservation.bytes(), row.new_bytes);
    } else {
        ASSERT_FALSE(resized);
        EXPECT_EQ(resized.error().message(), row.failure);
        // A refused resize leaves the reservation at its old size, so its holder still has the
        // full 800 bytes to release.
        EXPECT_EQ(reservation.bytes(), 800u);
    }
    // Checked while the reservation is still alive; its destruction would lower outstanding and
    // could change the credit.
    EXPECT_EQ(view(metered.gate).credit, row.credit_after);
    EXPECT_EQ(view(metered.gate).outstanding, row.outstanding_after);
}

// Shrinking from 800 to 500 hands back 300 bytes: credit goes from 200 to 500 and outstanding from
// 800 to 500. Refusals move neither figure, except that the zero-rate policy itself leaves a
// credit of 0 while the 800 bytes stay outstanding. A size above the bound gets the "cannot be
// resized" text, although it is also larger than the 800 bytes held; 801 bytes gets the "reserved
// byte bound" text.
INSTANTIATE_TEST_SUITE_P(
    Rows, Resize,
    ::testing::Values(
        ResizeRow{"shrink", false, false, 500, "", units(500), units(500)},
        ResizeRow{"same_size", false, false, 800, "", units(200), units(800)},
        ResizeRow{"to_zero", false, false, 0, "emission reservation cannot be resized", units(200), units(800)},
        ResizeRow{"above_bound", false, false, kEmissionByteBound + 1, "emission reservation cannot be resized",
                  units(200), units(800)},
        ResizeRow{"after_start", true, false, 500, "emission reservation cannot be resized", units(200), units(800)},
        ResizeRow{"grow", false, false, 801, "emission exceeds reserved byte bound", units(200), units(800)},
        ResizeRow{"after_policy_change", false, true, 500, "emission policy changed before write", 0, units(800)}),
    [](const ::testing::TestParamInfo<ResizeRow>& info) { return std::string(info.param.name); });

TEST(Release, ReturnsCreditOnlyForAnUnstartedReservationOfTheCurrentGeneration) {
    {
        // The inner braces destroy the reservation before the checks. It was never started, so its
        // 800 bytes join the 200 left and credit is back at 1,000.
        MeteredGate metered;
        { EmissionReservation unsent = metered.reserve(800); }
        EXPECT_EQ(view(metered.gate).credit, units(1000));
        EXPECT_EQ(view(metered.gate).outstanding, 0u);
    }
    {
        MeteredGate metered;
        {
            // Starting spends the credit for good: after release, outstanding drops to 0 but
            // credit stays at 200.
            EmissionReservation sent = metered.reserve(800);
            ASSERT_TRUE(start_emission_reservation(sent));
        }
        EXPECT_EQ(view(metered.gate).credit, units(200));
        EXPECT_EQ(view(metered.gate).outstanding, 0u);
    }
    {
        MeteredGate metered;
        // Switching the policy off and on again begins a new generation with 100 bytes of credit.
        // Releasing the older reservation clears its 800 bytes from outstanding but adds nothing
        // to the new credit. The moved-from object is still in scope at the checks and no longer
        // counts as outstanding.
        EmissionReservation older = metered.reserve(800);
        set_emission_policy(metered.gate, false, 0, 0);
        set_emission_policy(metered.gate, true, 1000, 100);
        { EmissionReservation released = std::move(older); }
        EXPECT_EQ(view(metered.gate).credit, units(100));
        EXPECT_EQ(view(metered.gate).outstanding, 0u);
    }
}

TEST(PreparationPermits, ThirtyTwoWhileAPolicyIsEnforcedAndNoneNeededOtherwise) {
    EmissionGate gate = new_emission_gate(rt::ManualClock::create());
    auto unmetered = try_acquire_preparation_permit(gate);
    // The result has two layers: the outer one says whether the caller may go on, the inner one
    // whether a permit was needed. With no policy enforced the call succeeds with an empty inner
    // value.
    ASSERT_TRUE(unmetered);
    EXPECT_FALSE(unmetered->has_value());

    // The starting credit is 0, yet permits are granted below: they limit concurrent preparation
    // and do not depend on credit.
    set_emission_policy(gate, true, 1000, 0);
    // The permits have to be kept here, because destroying one returns it to the gate and the
    // limit would never be reached.
    std::vector<rt::SemaphorePermit> held;
    for (std::size_t i = 0; i < kPreparationPermits; ++i) {
        auto permit = try_acquire_preparation_permit(gate);
        ASSERT_TRUE(permit && permit->has_value());
        held.push_back(std::move(**permit));
    }
    auto refused = try_acquire_preparation_permit(gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "managed sender preparation capacity exhausted");
    // Destroying a single permit frees one place, enough for the next attempt to succeed.
    held.pop_back();
    EXPECT_TRUE(try_acquire_preparation_permit(gate));
}

TEST(BatchAdmission, CountsSendsInProgressAndGivesTheirShareBack) {
    // Declared before the admissions, so it outlives them; an admission lowers this counter when
    // it is destroyed.
    std::atomic<std::uint64_t> in_progress{0};
    auto first = take_batch_admission_ordinal(in_progress);
    auto second = take_batch_admission_ordinal(in_progress);
    ASSERT_TRUE(first && second);
    // The ordinal is the count before the sender joined: 0 for the first, 1 for the second,
    // leaving the counter at 2.
    EXPECT_EQ(first->ordinal, 0u);
    EXPECT_EQ(second->ordinal, 1u);
    { BatchAdmission done = std::move(*first); }
    EXPECT_EQ(in_progress.load(), 1u);
    // With one sender left, the third gets ordinal 1, the same as the second, which is still held.
    // Ordinals tell how many were ahead at admission and are not unique identifiers.
    auto third = take_batch_admission_ordinal(in_progress);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->ordinal, 1u);

    // At the largest 64-bit value another admission would wrap the count to 0, so it is refused
    // and the counter keeps its value.
    std::atomic<std::uint64_t> full{std::numeric_limits<std::uint64_t>::max()};
    auto refused = take_batch_admission_ordinal(full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "batch sender capacity exhausted");
    EXPECT_EQ(full.load(), std::numeric_limits<std::uint64_t>::max());
}

// Two texts are easily confused: resizing a started reservation directly reports
// ReservationCannotBeResized, while growing a managed payload whose reservation has started
// reports StartedReservationCannotBeResized.
TEST(EmissionGateError, Texts) {
    using E = EmissionGateError;
    const test::Row<E> rows[] = {
        {E::ExceedsReceiveLimit, "emission exceeds receive limit", "ExceedsReceiveLimit"},
        {E::ExpiredBeforeTransportEmission, "signed packet expired before transport emission",
         "ExpiredBeforeTransportEmission"},
        {E::CreditUnavailableBeforeExpiry, "signed packet cannot acquire emission credit before expiry",
         "CreditUnavailableBeforeExpiry"},
        {E::CapacityUnavailableBeforeExpiry, "signed packet cannot acquire emission capacity before expiry",
         "CapacityUnavailableBeforeExpiry"},
        {E::PolicyDeniesTransmission, "emission policy denies transmission", "PolicyDeniesTransmission"},
        {E::AdmissionCapacityExhausted, "emission admission capacity exhausted", "AdmissionCapacityExhausted"},
        {E::AdmissionSequenceExhausted, "emission admission sequence exhausted", "AdmissionSequenceExhausted"},
        {E::SchedulerStopped, "emission scheduler stopped before reservation", "SchedulerStopped"},
        {E::ReservationCannotBeResized, "emission reservation cannot be resized", "ReservationCannotBeResized"},
        {E::ExceedsReservedByteBound, "emission exceeds reserved byte bound", "ExceedsReservedByteBound"},
        {E::PreparationCapacityExhausted, "managed sender preparation capacity exhausted",
         "PreparationCapacityExhausted"},
        {E::BatchSenderCapacityExhausted, "batch sender capacity exhausted", "BatchSenderCapacityExhausted"},
        {E::ManagedReservationUnavailable, "managed payload reservation is unavailable",
         "ManagedReservationUnavailable"},
        {E::StartedReservationCannotBeResized, "started emission reservation cannot be resized",
         "StartedReservationCannotBeResized"},
    };
    test::check(rows);
}

// The QUIC layer's errors keep their own texts inside the general error
// value and are found by type along its chain of causes.
TEST(GeneralErrorValue, CarriesQuicConnectWriteAndEmissionErrors) {
    const AnyError policy = emission_policy_changed_error();
    EXPECT_EQ(policy.message(), "emission policy changed before write");
    EXPECT_EQ(policy.debug(), "EmissionPolicyChanged");

    // The message says only that the connection was lost; the reason, a timeout, is reached
    // through the typed error's source().
    const AnyError lost = quic::StreamWriteError::connection_lost(quic::QuicConnectionError::timed_out());
    EXPECT_EQ(lost.message(), "connection lost");
    // A failed lookup by type yields null, so this must stop the test before the next line
    // dereferences the result.
    ASSERT_NE(lost.get_if<quic::StreamWriteError>(), nullptr);
    EXPECT_EQ(lost.get_if<quic::StreamWriteError>()->source()->kind(), quic::QuicConnectionError::Kind::TimedOut);

    const AnyError refused = quic::QuicConnectError::invalid_server_name("re lay");
    EXPECT_EQ(refused.message(), "invalid server name: re lay");
    EXPECT_EQ(refused.debug(), "InvalidServerName(\"re lay\")");

    // The wrapper puts its own prefix before the inner message, and the chain search still finds
    // the inner error by its type. The search for a type that is not in the chain shows that it
    // does not match just anything.
    const AnyError wrapped = PreEmissionFailure{policy};
    EXPECT_TRUE(wrapped.chain_contains<quic::EmissionPolicyChanged>());
    EXPECT_FALSE(wrapped.chain_contains<quic::StreamWriteError>());
    EXPECT_EQ(wrapped.message(), "packet was not emitted: emission policy changed before write");
}

}  // namespace
}  // namespace korvane::relay::transport
