#include "relay/metrics/relay_metrics.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/metrics/measure_send_phase.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvane::relay::metrics {
namespace {

using namespace std::chrono_literals;
namespace rt = korvane::platform::runtime;
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

const SendPhaseSnapshot& cell_of(const std::array<SendPhaseSnapshot, send_phase_cell_count>& grid, SendPathKind s,
                                 SendPhase p) {
    return grid[static_cast<std::size_t>(s) * send_phase_count + static_cast<std::size_t>(p)];
}

TEST(RelayMetrics, BucketEdgesAndSaturation) {
    struct Case {
        ElapsedTime elapsed;
        std::size_t bucket;
        std::uint64_t micros;
        bool overflowed;
    };
    const Case cases[] = {
        {{0, 0}, 0, 0, false},
        {{0, 999}, 0, 0, false},  // below one microsecond
        {{0, 1'000}, 1, 1, false},
        {{0, 1'023'999}, 10, 1'023, false},
        {{0, 1'024'000}, 11, 1'024, false},
        {{18'446'744'073'709, 551'615'000}, 64, max64, false},  // exactly 2^64 - 1 us
        {{max64, 0}, 64, max64, true},                          // does not fit: saturates
    };
    for (const auto& c : cases) {
        RelayMetrics m;
        m.record_phase_sample(SendPathKind::SampledTransport, SendPhase::QuicWrite, c.elapsed);
        auto s = cell_of(m.snapshot_phase_histograms(), SendPathKind::SampledTransport, SendPhase::QuicWrite);
        SCOPED_TRACE(c.micros);
        EXPECT_EQ(s.succeeded, 1u);
        EXPECT_EQ(s.log2_micros[c.bucket], 1u);
        EXPECT_EQ(s.total_micros, c.micros);
        EXPECT_EQ(s.lifetime_maximum_micros, c.micros);
        EXPECT_EQ(s.overflowed, c.overflowed);
    }
}

TEST(RelayMetrics, TimersRecordOnceByOutcomeAndDroppedOnesAsCancelled) {
    RelayMetrics m;
    auto start = std::chrono::steady_clock::now();
    {
        auto ok = m.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicOpen, start);
        EXPECT_EQ(ok.finish_at(PhaseOutcome::succeeded, start + 1500us)->nanos, 1'500'000u);
        EXPECT_FALSE(ok.finish(PhaseOutcome::failed));  // already finished
        auto failed = m.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicOpen, start);
        failed.finish_at(PhaseOutcome::failed, start + 3ms);
        auto dropped = m.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicOpen, start);
        auto replaced = m.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicOpen, start);
        replaced = m.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicOpen, start);
    }
    auto s = cell_of(m.snapshot_phase_histograms(), SendPathKind::ReservedLiveSession, SendPhase::QuicOpen);
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.cancelled, 3u);  // dropped, replaced, and the replacement itself
    EXPECT_GE(s.lifetime_maximum_micros, 3000u);
    EXPECT_EQ(s.scope, 0u);
    EXPECT_EQ(s.phase, 5u);
}

TEST(RelayMetrics, ReceiveTimersCarrySubCountersIntoTheirOutcomeBlock) {
    RelayMetrics m;
    auto start = std::chrono::steady_clock::now();
    auto timer = m.begin_receive_phase(4, start);
    ASSERT_TRUE(timer);
    timer->add(0, 1);
    timer->add(1, 1200);
    timer->finish_at(PhaseOutcome::succeeded, start + 2us);
    {
        auto first = m.begin_receive_phase(8, start);
        first->add(0, 1);
        // A new timer on the same path replaces the first: cancelled.
        *first = *m.begin_receive_phase(8, start);
        first->add(2, max64);
        first->add(2, 1);  // wraps: marks the histogram
        first->finish_at(PhaseOutcome::failed, start);
    }
    EXPECT_FALSE(m.begin_receive_phase(10));
    auto snaps = m.snapshot_receive_phases();
    EXPECT_EQ(snaps[4].succeeded, 1u);
    EXPECT_EQ(snaps[4].outcome_blocks[0][1], 1200u);
    EXPECT_EQ(snaps[4].log2_micros[2], 1u);
    EXPECT_FALSE(snaps[4].overflowed);
    EXPECT_EQ(snaps[8].cancelled, 1u);
    EXPECT_EQ(snaps[8].outcome_blocks[2][0], 1u);
    EXPECT_EQ(snaps[8].failed, 1u);
    EXPECT_TRUE(snaps[8].overflowed);
    EXPECT_EQ(snaps[3], ReceivePhaseSnapshot{.index = 3});  // histogram 3 stays untouched
}

TEST(RelayMetrics, SwitchedOffRecordsNothing) {
    RelayMetrics m(RelayMetrics::Switch::off);
    EXPECT_FALSE(m.add_sent_bytes(10));
    EXPECT_FALSE(m.begin_receive_phase(0));
    auto timer = m.start_phase_timer(SendPathKind::SampledTransport, SendPhase::QuicWrite);
    EXPECT_FALSE(timer.armed());
    EXPECT_FALSE(timer.finish(PhaseOutcome::succeeded));
    m.record_phase_sample(SendPathKind::SampledTransport, SendPhase::QuicWrite, {1, 0});
    m.record_proof_of_work_duration(3.0);
    EXPECT_EQ(
        recorded_steps(cell_of(m.snapshot_phase_histograms(), SendPathKind::SampledTransport, SendPhase::QuicWrite)),
        0u);
    EXPECT_TRUE(m.proof_of_work_window().empty());
    EXPECT_EQ(m.byte_counts().total, 0u);
}

TEST(RelayMetrics, ByteCountersAndProofOfWorkWindow) {
    RelayMetrics m;
    EXPECT_TRUE(m.add_sent_bytes(100));
    EXPECT_TRUE(m.add_received_bytes(40));
    auto b = m.byte_counts();
    EXPECT_EQ(b.sent, (std::array<std::uint64_t, 2>{100, 100}));
    EXPECT_EQ(b.received, (std::array<std::uint64_t, 2>{40, 40}));
    EXPECT_EQ(b.total, 140u);
    for (int i = 1; i <= 1001; ++i)
        m.record_proof_of_work_duration(i);
    auto window = m.proof_of_work_window();
    ASSERT_EQ(window.size(), 1000u);
    EXPECT_EQ(window.front(), 1001.0);  // newest first
    EXPECT_EQ(window.back(), 2.0);      // the first sample was evicted
}

TEST(RelayMetrics, IntervalDeltaAcrossWrapAround) {
    SendPhaseSnapshot earlier{
        .scope = 2, .phase = 6, .succeeded = max64 - 1, .total_micros = max64 - 10, .lifetime_maximum_micros = 50};
    earlier.log2_micros[3] = max64;
    SendPhaseSnapshot later = earlier;
    later.succeeded = 3;       // wrapped: 5 steps later
    later.total_micros = 20;   // wrapped: 31 us later
    later.log2_micros[3] = 4;  // wrapped: 5 later
    later.lifetime_maximum_micros = 70;
    later.overflowed = true;
    auto d = send_phase_interval_delta(later, earlier);
    EXPECT_EQ(d.succeeded, 5u);
    EXPECT_EQ(d.total_micros, 31u);
    EXPECT_EQ(d.log2_micros[3], 5u);
    EXPECT_EQ(d.lifetime_maximum_micros, 70u);
    EXPECT_EQ(d.scope, 2u);
    EXPECT_TRUE(d.overflowed);
    EXPECT_EQ(recorded_steps(d), 5u);

    auto same = send_phase_interval_delta(earlier, earlier);
    EXPECT_EQ(recorded_steps(same), 0u);
    EXPECT_EQ(same.lifetime_maximum_micros, 50u);

    ReceivePhaseSnapshot r_earlier{.index = 7};
    r_earlier.outcome_blocks[1][10] = max64;
    ReceivePhaseSnapshot r_later = r_earlier;
    r_later.outcome_blocks[1][10] = 1;
    EXPECT_EQ(receive_phase_interval_delta(r_later, r_earlier).outcome_blocks[1][10], 2u);
    EXPECT_EQ(receive_phase_interval_delta(r_later, r_earlier).index, 7u);

    SendPhaseSnapshot many{.succeeded = max64, .failed = 1};
    EXPECT_EQ(recorded_steps(many), max64);  // saturates
}

TEST(RelayMetrics, SnapshotDiagnosticFormNamesScopeAndPhase) {
    SendPhaseSnapshot s{.scope = 1, .phase = 11, .succeeded = 2};
    std::string form = debug_form(s);
    EXPECT_EQ(form.rfind("SendPhaseSnapshot { scope: GuardedOwnedControl, phase: FinishToAcknowledged, succeeded: 2, "
                         "failed: 0, cancelled: 0, total_micros: 0, lifetime_maximum_micros: 0, log2_micros: [0, 0",
                         0),
              0u)
        << form;
    EXPECT_TRUE(form.ends_with(", 0], overflowed: false }")) << form;
}

TEST(RelayMetrics, ConcurrentRecordingLosesNoCount) {
    RelayMetrics m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i) {
                m.record_phase_sample(SendPathKind::GuardedOwnedControl, SendPhase::QuicWrite, {0, 5'000});
                m.add_sent_bytes(3);
                m.add_received_bytes(2);
            }
        });
    for (auto& t : threads)
        t.join();
    auto s = cell_of(m.snapshot_phase_histograms(), SendPathKind::GuardedOwnedControl, SendPhase::QuicWrite);
    EXPECT_EQ(s.succeeded, 80'000u);
    EXPECT_EQ(s.total_micros, 400'000u);
    EXPECT_EQ(s.log2_micros[3], 80'000u);
    const auto bytes = m.byte_counts();
    EXPECT_EQ(bytes.sent, (std::array<std::uint64_t, 2>{240'000, 240'000}));
    EXPECT_EQ(bytes.received, (std::array<std::uint64_t, 2>{160'000, 160'000}));
    EXPECT_EQ(bytes.total, 400'000u);
}

enum class StepError { refused };

rt::Task<std::expected<int, StepError>> step(bool succeed) {
    if (succeed) co_return 7;
    co_return std::unexpected(StepError::refused);
}

rt::Task<std::expected<int, StepError>> stuck_step(rt::Notify never) {
    co_await never.notified();
    co_return 0;
}

rt::Task<void> measured_stuck(RelayMetrics* m, rt::Notify never) {
    (void)co_await measure_send_phase(*m, SendPathKind::UnmanagedDirectTransport, SendPhase::QuicWrite,
                                      stuck_step(never));
}

TEST(MeasureSendPhase, PassesResultsThroughAndCountsFailureAndAbandonment) {
    RelayMetrics m;
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto outcome = runtime.block_on([](RelayMetrics* m) -> rt::Task<void> {
        auto ok =
            co_await measure_send_phase(*m, SendPathKind::UnmanagedDirectTransport, SendPhase::QuicWrite, step(true));
        EXPECT_EQ(ok.value(), 7);
        auto bad =
            co_await measure_send_phase(*m, SendPathKind::UnmanagedDirectTransport, SendPhase::QuicWrite, step(false));
        EXPECT_EQ(bad.error(), StepError::refused);
        rt::Notify never;
        auto abandoned = rt::spawn(measured_stuck(m, never));
        co_await rt::yield_now();
        abandoned.abort();
        EXPECT_TRUE((co_await abandoned.join()).error().is_cancelled());
    }(&m));
    ASSERT_TRUE(outcome);
    auto s = cell_of(m.snapshot_phase_histograms(), SendPathKind::UnmanagedDirectTransport, SendPhase::QuicWrite);
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.cancelled, 1u);
}

TEST(RelayMetrics, ProcessWideRecordIsOneInstanceSwitchedOn) {
    EXPECT_EQ(&relay_metrics(), &relay_metrics());
    EXPECT_TRUE(relay_metrics().enabled());
}

}  // namespace
}  // namespace korvane::relay::metrics
