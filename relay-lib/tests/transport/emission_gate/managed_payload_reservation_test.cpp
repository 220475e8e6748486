// A managed payload's reservation made valid and exact before it is sent:
// kept, re-acquired after a policy change, grown by handing its credit back
// first, shrunk, refused when already started, timed in the send-phase grid
// and withdrawn when the caller's time limit ends first; without a wait
// only where nothing needs acquiring.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/emission_gate/managed_payload_reservation.hpp"
#include "support/emission_gate_support.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::transport {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::units;
using test::view;

// The grid cell every acquisition of a managed payload is timed in.
metrics::SendPhaseSnapshot pacing_cell(const metrics::RelayMetrics& grid) {
    return grid.snapshot_phase_histograms()[static_cast<std::size_t>(metrics::SendPathKind::ManagedReservedTransport) *
                                                metrics::send_phase_count +
                                            static_cast<std::size_t>(metrics::SendPhase::UploadPacing)];
}

struct ReserveRow {
    const char* name;
    std::uint64_t rate;  // also the starting credit
    std::uint64_t held;  // 0: the slot starts empty
    std::uint64_t reserved;
    std::uint64_t needed;
    std::uint64_t timed_acquisitions;
    EmissionUnits credit_after;
};

struct Fixture : test::MeteredGate {
    metrics::RelayMetrics grid;

    Fixture(std::uint64_t rate, std::uint32_t quantum) : test::MeteredGate(rate, quantum) {}

    ManagedPayloadReservation record(std::uint64_t reserved_bytes, std::optional<EmissionReservation> held) {
        return ManagedPayloadReservation(gate, clock->now() + 5s, reserved_bytes, std::move(held), grid);
    }

    // The record a row starts from: its held reservation, if any.
    ManagedPayloadReservation record_of(const ReserveRow& row) {
        std::optional<EmissionReservation> held;
        if (row.held > 0) held.emplace(reserve(row.held));
        return record(row.reserved, std::move(held));
    }

    std::expected<void, AnyError> make_exact(ManagedPayloadReservation& record, std::uint64_t needed) {
        auto outcome = runtime.block_on(reserve_managed_payload_emission(record, needed));
        EXPECT_TRUE(outcome);
        return outcome ? std::move(*outcome) : std::expected<void, AnyError>();
    }
};

class Reserve : public ::testing::TestWithParam<ReserveRow> {};

TEST_P(Reserve, LeavesAReservationOfExactlyTheNeededBytes) {
    const ReserveRow& row = GetParam();
    Fixture f(row.rate, static_cast<std::uint32_t>(row.rate));
    ManagedPayloadReservation record = f.record_of(row);

    auto outcome = f.make_exact(record, row.needed);
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(record.reservation().has_value());
    EXPECT_EQ(record.reservation()->bytes(), row.needed);
    EXPECT_EQ(record.reserved_bytes(), row.needed);
    EXPECT_FALSE(record.waited());
    EXPECT_EQ(pacing_cell(f.grid).succeeded, row.timed_acquisitions);
    EXPECT_EQ(view(f.gate).credit, row.credit_after);
    EXPECT_EQ(view(f.gate).outstanding, units(row.needed));
}

// Without waiting, the same rows: a fitting that acquires nothing is done
// at once, with the same result; one that must acquire is left whole.
TEST_P(Reserve, WithoutWaitingFitsOnlyWhatNeedsNoAcquisition) {
    const ReserveRow& row = GetParam();
    Fixture f(row.rate, static_cast<std::uint32_t>(row.rate));
    ManagedPayloadReservation record = f.record_of(row);
    const EmissionUnits credit_before = view(f.gate).credit;

    auto outcome = try_reserve_managed_payload_emission(record, row.needed);
    if (row.timed_acquisitions > 0) {
        EXPECT_FALSE(outcome.has_value());
        EXPECT_EQ(record.reservation().has_value(), row.held > 0);
        EXPECT_EQ(record.reserved_bytes(), row.reserved);
        EXPECT_EQ(view(f.gate).credit, credit_before);
        return;
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error().message();
    ASSERT_TRUE(record.reservation().has_value());
    EXPECT_EQ(record.reservation()->bytes(), row.needed);
    EXPECT_EQ(record.reserved_bytes(), row.needed);
    EXPECT_EQ(pacing_cell(f.grid).succeeded, 0u);
    EXPECT_EQ(view(f.gate).credit, row.credit_after);
    EXPECT_EQ(view(f.gate).outstanding, units(row.needed));
}

INSTANTIATE_TEST_SUITE_P(Rows, Reserve,
                         ::testing::Values(ReserveRow{"valid_and_exact", 1000, 600, 600, 600, 0, units(400)},
                                           ReserveRow{"empty_slot", 1000, 0, 600, 600, 1, units(400)},
                                           ReserveRow{"shrink", 1000, 600, 600, 500, 0, units(500)},
                                           // The 1,000 bytes held come back first, so 1,200 bytes
                                           // of credit suffice and nothing waits.
                                           ReserveRow{"grow", 1200, 1000, 1000, 1200, 1, 0},
                                           // The empty slot is filled for the reserved size, then
                                           // grown.
                                           ReserveRow{"empty_slot_then_grow", 1200, 0, 1000, 1200, 2, 0}),
                         [](const ::testing::TestParamInfo<ReserveRow>& info) { return std::string(info.param.name); });

TEST(ManagedPayloadReservation, ReplacesAReservationAfterAPolicyChange) {
    Fixture f(1000, 1000);
    ManagedPayloadReservation record = f.record(600, f.reserve(600));
    set_emission_policy(f.gate, true, 2000, 1000);  // a rate change keeps the generation
    ASSERT_TRUE(f.make_exact(record, 600));
    EXPECT_EQ(pacing_cell(f.grid).succeeded, 0u);

    set_emission_policy(f.gate, true, 0, 0);
    set_emission_policy(f.gate, true, 1000, 1000);
    // A reservation of an older policy is never kept without the wait.
    EXPECT_FALSE(try_reserve_managed_payload_emission(record, 500).has_value());
    ASSERT_TRUE(f.make_exact(record, 500));
    ASSERT_TRUE(record.reservation().has_value());
    EXPECT_EQ(record.reservation()->policy_generation(), view(f.gate).generation);
    EXPECT_EQ(record.reservation()->bytes(), 500u);
    EXPECT_EQ(pacing_cell(f.grid).succeeded, 1u);
    // The old reservation left `outstanding` without giving credit back.
    EXPECT_EQ(view(f.gate).outstanding, units(500));
    EXPECT_EQ(view(f.gate).credit, units(500));
}

TEST(ManagedPayloadReservation, AStartedReservationCannotGrow) {
    Fixture f(1000, 1000);
    EmissionReservation started = f.reserve(600);
    ASSERT_TRUE(start_emission_reservation(started));
    ManagedPayloadReservation record = f.record(600, std::move(started));

    auto grown = f.runtime.block_on(reserve_managed_payload_emission(record, 700));
    ASSERT_TRUE(grown);
    ASSERT_FALSE(*grown);
    EXPECT_EQ(grown->error().message(), "started emission reservation cannot be resized");
    EXPECT_FALSE(record.reservation().has_value());
    EXPECT_EQ(record.reserved_bytes(), 600u);
    EXPECT_EQ(pacing_cell(f.grid).failed, 1u);
    EXPECT_EQ(view(f.gate).outstanding, 0u);
    EXPECT_EQ(view(f.gate).credit, units(400));
    auto taken = take_managed_reservation(std::move(record));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "managed payload reservation is unavailable");
}

TEST(ManagedPayloadReservation, TakeHandsOutTheReservationOnce) {
    Fixture f(1000, 1000);
    ManagedPayloadReservation failed = f.record(kEmissionByteBound + 1, std::nullopt);
    auto refused = f.runtime.block_on(reserve_managed_payload_emission(failed, 10));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().message(), "emission exceeds receive limit");
    EXPECT_EQ(failed.reserved_bytes(), kEmissionByteBound + 1);
    EXPECT_FALSE(take_managed_reservation(std::move(failed)));

    ManagedPayloadReservation ready = f.record(300, f.reserve(300));
    ManagedPayloadReservation moved = std::move(ready);
    auto taken = take_managed_reservation(std::move(moved));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes(), 300u);
    EXPECT_FALSE(take_managed_reservation(std::move(ready)));  // NOLINT(bugprone-use-after-move): the point
}

rt::Task<rt::TimeoutResult<std::expected<void, AnyError>>> reserve_until(std::shared_ptr<rt::ManualClock> clock,
                                                                         rt::Instant limit,
                                                                         ManagedPayloadReservation* record) {
    co_return co_await rt::deadline(*clock, limit, reserve_managed_payload_emission(*record, 1000));
}

TEST(ManagedPayloadReservation, ATimeLimitWithdrawsAQueuedAcquisition) {
    Fixture f(1000, 0);
    auto outcome = f.runtime.block_on([](Fixture* f) -> rt::Task<void> {
        ManagedPayloadReservation record = f->record(1000, std::nullopt);
        auto waiting = rt::spawn(reserve_until(f->clock, f->clock->now() + 500ms, &record));
        EXPECT_TRUE(co_await test::settle([&] { return view(f->gate).waiters == 1; }));
        f->clock->advance(500ms);
        auto limited = co_await waiting.join();
        EXPECT_TRUE(limited && !*limited);  // the time limit ended first
        EXPECT_TRUE(co_await test::settle([&] { return !view(f->gate).scheduler_running; }));
        EXPECT_EQ(view(f->gate).waiters, 0u);
        EXPECT_FALSE(record.reservation().has_value());
        EXPECT_EQ(pacing_cell(f->grid).cancelled, 1u);

        // Given the time, the same record waits for its credit.
        auto patient = rt::spawn(reserve_until(f->clock, f->clock->now() + 3s, &record));
        EXPECT_TRUE(co_await test::settle([&] { return view(f->gate).waiters == 1; }));
        f->clock->advance(1s);
        auto served = co_await patient.join();
        EXPECT_TRUE(served && *served && **served);
        EXPECT_TRUE(record.waited());
    }(&f));
    ASSERT_TRUE(outcome) << outcome.error();
}

}  // namespace
}  // namespace korvane::relay::transport
