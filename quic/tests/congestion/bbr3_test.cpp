// BBRv3 controller: the worked figures, the state transitions driven by
// hand-made acknowledgements, the undo paths and the diagnostic events.
#include "quic/congestion/bbr3.hpp"

#include <gtest/gtest.h>

#include "congestion/test_time.hpp"

#include <set>
#include <vector>

#include "congestion/bottleneck_sim.hpp"
#include "congestion/capture_sink.hpp"

namespace korvane::quic::congestion {
namespace {

using namespace testing;
using testing::BottleneckSim;
using testing::CapturedEvent;
using testing::CaptureSink;
using testing::LinkShape;

// Base time of the hand-driven tests; their send and ACK times are offsets from it.
const Instant kT0 = at(secs(100));

// Fills all 16 seed bytes with `s`, so controllers built from the same value draw the same random
// numbers and a test's timing can be repeated.
std::shared_ptr<Bbr3Config> config_with_seed(std::uint8_t s) {
    auto config = std::make_shared<Bbr3Config>();
    std::array<std::uint8_t, 16> seed{};
    seed.fill(s);
    config->seed = seed;
    return config;
}

// Sends `count` packets at `at` and acknowledges them all in one ACK frame
// one RTT later; returns the ACK time.
struct Driver {
    // Held by reference, so the controller must outlive the driver; tests read its state directly
    // between round trips.
    Bbr3& bbr;
    // Runs on across calls, so one driver does not use a packet number twice.
    std::uint64_t next_pn = 0;

    // `count` must be at least 1, because the last packet sent is read as the largest one
    // acknowledged. Callers pass the returned ACK time back in as the next send time, so rounds
    // follow each other without a gap. `reported_inflight` goes to the controller as given, which
    // lets a test claim a flight that differs from what was really sent.
    Instant round_trip(Instant at, Duration rtt, int count, std::uint64_t reported_inflight = 0) {
        std::vector<std::pair<std::uint64_t, SendRecord>> sent;
        for (int i = 0; i < count; ++i)
            sent.emplace_back(next_pn++, bbr.record_packet_sent(at, 1200));
        const Instant ack = at + rtt;
        // Each packet is acknowledged with the record taken when it was sent, and a single
        // on_end_acks then closes the batch with the highest packet number.
        for (const auto& [pn, record] : sent)
            bbr.on_packet_acked(ack, at, pn, 1200, PacketSpace::Data, record);
        bbr.on_end_acks(ack, reported_inflight, false, sent.back().first);
        return ack;
    }
};

TEST(Bbr3, MtuIsClampedAtConstructionAndUpdate) {
    struct Case {
        std::uint16_t given;
        std::uint64_t mtu;
    };
    // The size is held between 1200 and 65527: 0 is raised to 1200 and 65535 is lowered to 65527.
    // The minimum window is four packets of the clamped size, so 1500 gives 6000 bytes and 0 gives
    // 4800.
    for (const Case c : {Case{0, 1200}, Case{1200, 1200}, Case{1201, 1201}, Case{65535, 65527}, Case{1500, 1500}}) {
        Bbr3 built(std::make_shared<Bbr3Config>(), c.given);
        EXPECT_EQ(built.mtu(), c.mtu) << c.given;
        EXPECT_EQ(built.min_cwnd(), 4 * c.mtu) << c.given;
        Bbr3 updated(std::make_shared<Bbr3Config>(), 1200);
        updated.on_mtu_update(c.given);
        EXPECT_EQ(updated.mtu(), c.mtu) << c.given;
        EXPECT_EQ(updated.min_cwnd(), 4 * c.mtu) << c.given;
    }
}

TEST(Bbr3, DefaultControllerFigures) {
    const auto config = std::make_shared<Bbr3Config>();
    const std::unique_ptr<CongestionController> c = config->build(kT0, 1200);
    EXPECT_EQ(c->window(), 12000u);
    EXPECT_EQ(c->initial_window(), 12000u);
    // Before any RTT sample the rate is the initial window times the startup gain per millisecond:
    // 12000 x 2.773 x 1000 = 33276000 bytes per second. The metrics report the same rate in bits,
    // hence the factor of 8 below.
    EXPECT_EQ(c->pacing_rate(), PacingRate{33'276'000});
    const ControllerMetrics m = c->metrics();
    EXPECT_EQ(m.congestion_window, 12000u);
    EXPECT_FALSE(m.second_window);
    EXPECT_EQ(m.pacing_rate_bits, 33'276'000u * 8);
    EXPECT_FALSE(m.max_bandwidth_bits);
    // Two packets of 1200 bytes.
    EXPECT_EQ(m.send_quantum, 2400u);
    // build() returns the interface type, so the cast is needed to reach the state and gains. The
    // assertion ends the test before a null result could be used.
    const auto* bbr = dynamic_cast<const Bbr3*>(c.get());
    ASSERT_NE(bbr, nullptr);
    EXPECT_EQ(bbr->state(), BbrState::Startup);
    EXPECT_EQ(bbr->reno_round_bound(), 62u);
    EXPECT_DOUBLE_EQ(bbr->pacing_gain(), 2.773);
    EXPECT_DOUBLE_EQ(bbr->cwnd_gain(), 2.0);
}

TEST(Bbr3, ConfiguredGainsAndWindowAreUsed) {
    auto config = std::make_shared<Bbr3Config>();
    config->startup_pacing_gain = 2.0;
    config->cwnd_gain = 3.0;
    config->initial_window = 24000;
    Bbr3 bbr(config, 1200);
    EXPECT_EQ(bbr.window(), 24000u);
    // Both configured values enter the first rate: 24000 x 2.0 x 1000 bytes per second.
    EXPECT_EQ(bbr.pacing_rate(), PacingRate{48'000'000});
    EXPECT_DOUBLE_EQ(bbr.cwnd_gain(), 3.0);
}

TEST(Bbr3, CloneIsAnExactCopyWithItsOwnIdentity) {
    Bbr3 bbr(config_with_seed(3), 1200);
    Driver d{bbr};
    // One round trip first, so that 6000 bytes are delivered and a true copy can be told from a
    // freshly built controller.
    d.round_trip(kT0, ms(20), 5);
    const std::unique_ptr<CongestionController> copy = bbr.clone_box();
    const auto& clone = dynamic_cast<const Bbr3&>(*copy);
    // The id must differ because diagnostic events carry it to tell controllers apart. The
    // generator state is copied as well, so both draw the same numbers from here on.
    EXPECT_NE(clone.instance_id(), bbr.instance_id());
    EXPECT_EQ(clone.window(), bbr.window());
    EXPECT_EQ(clone.delivered(), bbr.delivered());
    EXPECT_EQ(clone.generator(), bbr.generator());

    // A reset drops the measurements and returns to the initial window of 12000, but the
    // controller stays the same one and keeps its id.
    const std::uint64_t id = bbr.instance_id();
    bbr.reset();
    EXPECT_EQ(bbr.instance_id(), id);
    EXPECT_EQ(bbr.delivered(), 0u);
    EXPECT_EQ(bbr.window(), 12000u);
}

TEST(Bbr3, IntoAnyRecoversTheConcreteController) {
    std::unique_ptr<CongestionController> boxed = Bbr3Config().build(kT0, 1400);
    // The call goes through a raw pointer because the owning pointer is moved into that same call
    // as its argument. The std::any ends up holding a shared_ptr, since it can store only copyable
    // types, and any_cast must name exactly that type or it gives null.
    CongestionController* raw = boxed.get();
    const std::any any = raw->into_any(std::move(boxed));
    const auto* bbr = std::any_cast<std::shared_ptr<Bbr3>>(&any);
    ASSERT_NE(bbr, nullptr);
    EXPECT_EQ((*bbr)->mtu(), 1400u);
}

TEST(Bbr3, Pcg32MatchesTheReferenceGenerator) {
    // State seed 42 and stream 54 of the reference demo: increment 109.
    std::array<std::uint8_t, 16> seed{};
    // The first eight seed bytes hold the state and the last eight the increment, low byte first.
    // The increment comes from the stream number as 2 x 54 + 1 = 109.
    seed[0] = 42;
    seed[8] = 109;
    Pcg32 rng(seed);
    for (const std::uint32_t expected :
         {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu}) {
        EXPECT_EQ(rng.next_u32(), expected);
    }
    Pcg32 a(seed), b(seed);
    // The two halves are drawn in separate statements because the order of operands within one
    // expression is not fixed. The first draw has to be the low half for the 64-bit value to
    // match.
    const std::uint64_t low = a.next_u32();
    const std::uint64_t high = a.next_u32();
    EXPECT_EQ(b.next_u64(), (high << 32) | low);

    std::set<std::uint64_t> seen;
    // Both ends of the range must be reachable. With 20000 draws over 1001 values, about 20 fall
    // on each, so a value that never appears points to the range arithmetic rather than to chance.
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t v = rng.range_inclusive(0, 1000);
        ASSERT_LE(v, 1000u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 1001u);
    // A range of a single value is valid and gives that value.
    EXPECT_EQ(rng.range_inclusive(7, 7), 7u);
}

// Runs a fresh controller over a link until it first enters ProbeBw.
struct ProbeTiming {
    std::uint64_t reno_round_bound;
    Duration bw_probe_wait;
};

// Five simulated seconds are the limit, and the run stops as soon as ProbeBwDown is seen. If the
// limit is reached first, the expectation fails the calling test, since the returned values would
// not belong to a first probing cycle.
ProbeTiming first_probe_timing(std::shared_ptr<Bbr3Config> config) {
    Bbr3 bbr(std::move(config), 1200);
    BottleneckSim sim(bbr, LinkShape{.rate_bytes_per_second = 1.25e6, .rtt = ms(20), .buffer_bytes = 50000});
    sim.run_for(secs(5), [&] { return bbr.state() == BbrState::ProbeBwDown; });
    EXPECT_EQ(bbr.state(), BbrState::ProbeBwDown);
    return ProbeTiming{bbr.reno_round_bound(), bbr.bw_probe_wait()};
}

TEST(Bbr3, ProbeTimingDrawsStayInRangeAndFollowTheSeed) {
    std::set<std::uint64_t> bounds;
    std::set<std::uint64_t> waits;
    // Each seed is run twice: equal results show that the draws depend on the seed alone. The sets
    // gather the values so that the checks after the loop can show that different seeds give
    // different draws.
    for (std::uint8_t s = 0; s < 24; ++s) {
        const ProbeTiming t = first_probe_timing(config_with_seed(s));
        EXPECT_TRUE(t.reno_round_bound == 62 || t.reno_round_bound == 63);
        EXPECT_GE(t.bw_probe_wait, secs(2));
        EXPECT_LE(t.bw_probe_wait, secs(3));
        bounds.insert(t.reno_round_bound);
        waits.insert(t.bw_probe_wait.as_nanos_saturating());
        const ProbeTiming again = first_probe_timing(config_with_seed(s));
        EXPECT_EQ(again.reno_round_bound, t.reno_round_bound);
        EXPECT_EQ(again.bw_probe_wait, t.bw_probe_wait);
    }
    // Both 62 and 63 must turn up among the 24 seeds. The wait is a much finer value, so more than
    // ten distinct ones are required.
    EXPECT_EQ(bounds.size(), 2u);
    EXPECT_GT(waits.size(), 10u);
}

TEST(Bbr3, SampleShorterThanItsRttGivesNoBandwidthButAdvancesTheRound) {
    // The sink is not passed to the controller: its construction is what starts the capture, so it
    // has to exist before the first acknowledgement.
    CaptureSink sink;
    Bbr3 bbr(config_with_seed(1), 1200);
    SendRecord record = bbr.record_packet_sent(kT0, 1200);
    // The delivery state claims an ACK 1 ms before this one although the
    // packet took 10 ms: the interval (1 ms) is shorter than the RTT.
    record.delivered_time = kT0 + ms(9);
    // Taken at face value, 1200 bytes in 1 ms would read as 1.2 MB/s, ten times what the 10 ms
    // round trip supports.
    bbr.on_packet_acked(kT0 + ms(10), kT0, 0, 1200, PacketSpace::Data, record);
    bbr.on_end_acks(kT0 + ms(10), 0, false, 0);
    EXPECT_EQ(bbr.round(), 1u);
    EXPECT_EQ(bbr.max_bandwidth(), 0.0);
    const auto rounds = sink.with_message("BBRv3 model round");
    ASSERT_EQ(rounds.size(), 1u);
    // The round event still goes out with the true RTT, and the rejected rate appears as zero.
    EXPECT_EQ(*rounds[0]->field("sample_delivery_bytes_per_second"), "0");
    EXPECT_EQ(*rounds[0]->field("sample_rtt_us"), "10000");
}

TEST(Bbr3, RecordsOlderThanTenRoundsCountOnlyAsDelivered) {
    CaptureSink sink;
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    // Sent before the rounds begin and left unacknowledged while they run. Its number is taken
    // from the driver, so no later packet reuses it.
    const SendRecord old = bbr.record_packet_sent(kT0, 1200);
    const std::uint64_t old_pn = d.next_pn++;
    Instant t = kT0;
    for (int i = 0; i < 14; ++i)
        t = d.round_trip(t, ms(20), 4, 1200);
    // The rest of the test needs the stale floor to have passed the old record's round; until then
    // the record would count as an ordinary sample.
    ASSERT_GE(bbr.round(), 13u);
    ASSERT_GT(bbr.stale_round_floor(), old.round);

    const std::uint64_t delivered = bbr.delivered();
    const std::uint64_t cwnd = bbr.window();
    const std::uint64_t round = bbr.round();
    const double max_bw = bbr.max_bandwidth();
    const std::size_t events = sink.events.size();
    // A frame with nothing but the stale packet in it. Its 1200 bytes join the delivered total,
    // but it must not start a round, move the window or the estimate, or emit an event.
    bbr.on_packet_acked(t + ms(1), kT0, old_pn, 1200, PacketSpace::Data, old);
    bbr.on_end_acks(t + ms(1), 0, false, old_pn);
    EXPECT_EQ(bbr.delivered(), delivered + 1200);
    EXPECT_EQ(bbr.window(), cwnd);
    EXPECT_EQ(bbr.round(), round);
    EXPECT_EQ(bbr.max_bandwidth(), max_bw);
    EXPECT_EQ(sink.events.size(), events);

    // A lost packet with such a record, or none, does not count either.
    EXPECT_FALSE(bbr.on_packet_lost(LostPacket{kT0, old, old_pn, 1200, PacketSpace::Data}, t + ms(2)));
    EXPECT_FALSE(bbr.on_packet_lost(LostPacket{kT0, std::nullopt, old_pn, 1200, PacketSpace::Data}, t + ms(2)));
}

TEST(Bbr3, FullBandwidthAfterThreeRoundsWithoutGrowth) {
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    Instant t = kT0;
    // Doubling the packets per round doubles the delivery rate, from 2400 to 19200 bytes in 20 ms,
    // so Startup goes on.
    for (int count : {2, 4, 8, 16})
        t = d.round_trip(t, ms(20), count);
    EXPECT_EQ(bbr.state(), BbrState::Startup);
    // The rate now stays at 19200 bytes per 20 ms, or 960 kB/s. Two flat rounds must not be
    // enough; the third one settles it.
    for (int i = 0; i < 2; ++i)
        t = d.round_trip(t, ms(20), 16);
    EXPECT_FALSE(bbr.full_bandwidth_reached());
    t = d.round_trip(t, ms(20), 16);
    EXPECT_TRUE(bbr.full_bandwidth_reached());
    // The driver reports an empty flight, so Drain may be over at once. The check therefore asks
    // only that Startup has ended.
    EXPECT_NE(bbr.state(), BbrState::Startup);
    EXPECT_EQ(bbr.min_rtt(), std::optional<Duration>(ms(20)));
}

TEST(Bbr3, DrainIsForcedOnTheFourthRoundStart) {
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    // The bottleneck never drains: the engine keeps reporting a huge flight.
    constexpr std::uint64_t kStuck = 10'000'000;
    Instant t = kT0;
    // Ten packets in each round keep the delivery rate flat, and that ends Startup.
    while (bbr.state() == BbrState::Startup)
        t = d.round_trip(t, ms(20), 10, kStuck);
    ASSERT_EQ(bbr.state(), BbrState::Drain);
    // A gain below 1 sends more slowly than the estimated bandwidth, which lets the queue built up
    // in Startup empty.
    EXPECT_DOUBLE_EQ(bbr.pacing_gain(), 0.5);
    const std::uint64_t entered = bbr.round();
    // With 10 MB reported in flight, Drain cannot end by reaching its target, so only the count of
    // rounds can end it. Three more rounds must leave it in place, and the fourth moves on to
    // ProbeBwDown.
    for (int i = 1; i <= 3; ++i) {
        t = d.round_trip(t, ms(20), 10, kStuck);
        EXPECT_EQ(bbr.state(), BbrState::Drain) << "round " << entered + i;
    }
    t = d.round_trip(t, ms(20), 10, kStuck);
    EXPECT_EQ(bbr.round(), entered + 4);
    EXPECT_EQ(bbr.state(), BbrState::ProbeBwDown);
    EXPECT_DOUBLE_EQ(bbr.pacing_gain(), 0.9);
}

TEST(Bbr3, StartupLossExitIsUndoneBackToStartup) {
    Bbr3 bbr(config_with_seed(1), 1200);
    std::vector<SendRecord> records;
    for (int i = 0; i < 50; ++i)
        records.push_back(bbr.record_packet_sent(kT0, 1200));
    // Six separate loss events, together above 2 % of the flight.
    for (std::uint64_t pn : {0, 2, 4, 6, 8, 10}) {
        // The lost packets are every other one, so no two are adjacent and each counts as a loss
        // event of its own. Six of 50 packets is 12 % of the flight.
        EXPECT_TRUE(bbr.on_packet_lost(LostPacket{kT0, records[pn], pn, 1200, PacketSpace::Data}, kT0 + ms(15)));
    }
    // Packets 11 to 49 are acknowledged. Packets 1, 3, 5, 7 and 9 lie between the losses and are
    // reported neither lost nor acknowledged.
    for (std::uint64_t pn = 11; pn < 50; ++pn) {
        bbr.on_packet_acked(kT0 + ms(20), kT0, pn, 1200, PacketSpace::Data, records[pn]);
    }
    bbr.on_end_acks(kT0 + ms(20), 0, false, 49);
    // One round is too few for the three flat rounds that otherwise mark full bandwidth, so it is
    // the loss that ended Startup. The state to return to is remembered in case the loss proves
    // spurious.
    EXPECT_TRUE(bbr.full_bandwidth_reached());
    EXPECT_NE(bbr.state(), BbrState::Startup);
    EXPECT_EQ(bbr.undo_state(), std::optional<BbrState>(BbrState::Startup));
    EXPECT_NE(bbr.long_term_inflight(), Bbr3::kUnsetBytes);

    // Undoing restores the remembered state together with what depends on it: the full-bandwidth
    // mark is cleared and the startup gain is back. The remembered state is then dropped.
    bbr.on_spurious_congestion_event();
    EXPECT_EQ(bbr.state(), BbrState::Startup);
    EXPECT_FALSE(bbr.full_bandwidth_reached());
    EXPECT_DOUBLE_EQ(bbr.pacing_gain(), 2.773);
    // The bound was unset before the episode, so the undo unsets it again.
    EXPECT_EQ(bbr.long_term_inflight(), Bbr3::kUnsetBytes);
    EXPECT_FALSE(bbr.undo_state());
}

TEST(Bbr3, PersistentCongestionCollapsesTheWindowUntilUndone) {
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    Instant t = kT0;
    for (int i = 0; i < 3; ++i)
        t = d.round_trip(t, ms(20), 20);
    // The minimum is 4 x 1200 = 4800 bytes; a window already that low could not show a collapse.
    ASSERT_GT(bbr.window(), bbr.min_cwnd());
    const std::uint64_t before = bbr.window();
    // The argument set to true reports persistent congestion. The window goes straight to the
    // minimum, and the undo must bring back the exact value from before.
    bbr.on_congestion_event(t, t, true, false, 0, 0, PacketSpace::Data, std::nullopt);
    EXPECT_EQ(bbr.window(), bbr.min_cwnd());
    bbr.on_spurious_congestion_event();
    EXPECT_EQ(bbr.window(), before);
}

TEST(Bbr3, IdleRestartIsClearedByADeliveringSample) {
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    const Instant t = d.round_trip(kT0, ms(20), 4);
    bbr.on_app_limited(0);
    // The mark is the delivered count plus the flight, here 4800 + 0. Being app-limited does not
    // count as a restart until something is sent again.
    EXPECT_EQ(bbr.app_limited_until(), bbr.delivered());
    EXPECT_FALSE(bbr.idle_restart());
    // Sending after a second of silence with nothing in flight marks a restart from idle. The
    // record carries the app-limited flag, so the sample made from it can be told from one taken
    // at full load.
    const SendRecord record = bbr.record_packet_sent(t + secs(1), 1200);
    EXPECT_TRUE(bbr.idle_restart());
    EXPECT_TRUE(record.is_app_limited);
    bbr.on_packet_acked(t + secs(1) + ms(20), t + secs(1), 100, 1200, PacketSpace::Data, record);
    bbr.on_end_acks(t + secs(1) + ms(20), 0, false, 100);
    EXPECT_FALSE(bbr.idle_restart());
}

TEST(Bbr3, AppLimitedOnlyBelowTheWindow) {
    Bbr3 bbr(config_with_seed(1), 1200);
    // A flight that fills the 12000-byte window is held back by the window and not by the
    // application, so the mark stays at 0. One byte less counts as app-limited, and the mark
    // becomes 0 delivered + 11999 in flight.
    bbr.on_app_limited(12000);
    EXPECT_EQ(bbr.app_limited_until(), 0u);
    bbr.on_app_limited(11999);
    EXPECT_EQ(bbr.app_limited_until(), 11999u);
}

TEST(Bbr3, InflightDecreaseSaturates) {
    Bbr3 bbr(config_with_seed(1), 1200);
    bbr.record_packet_sent(kT0, 1000);
    bbr.on_inflight_decrease(400);
    EXPECT_EQ(bbr.inflight(), 600u);
    // 600 - 1200 would wrap round to a huge unsigned number; the count stops at 0 instead.
    bbr.on_inflight_decrease(1200);
    EXPECT_EQ(bbr.inflight(), 0u);
}

TEST(Bbr3, ModelRoundOnlyOnRoundStartOrStateChange) {
    CaptureSink sink;
    Bbr3 bbr(config_with_seed(1), 1200);
    std::vector<SendRecord> records;
    for (int i = 0; i < 4; ++i)
        records.push_back(bbr.record_packet_sent(kT0, 1200));
    // Two ACK frames in the same round: only the first starts a round.
    bbr.on_packet_acked(kT0 + ms(20), kT0, 0, 1200, PacketSpace::Data, records[0]);
    // Three of the four packets are still out, 3600 bytes; after the second frame two are left,
    // 2400 bytes.
    bbr.on_end_acks(kT0 + ms(20), 3600, false, 0);
    ASSERT_EQ(sink.with_message("BBRv3 model round").size(), 1u);
    // Packet 1 left together with packet 0, before the first ACK began the new round, so its
    // acknowledgement cannot begin another.
    bbr.on_packet_acked(kT0 + ms(21), kT0, 1, 1200, PacketSpace::Data, records[1]);
    bbr.on_end_acks(kT0 + ms(21), 2400, false, 1);
    EXPECT_EQ(sink.with_message("BBRv3 model round").size(), 1u);

    const CapturedEvent& e = *sink.with_message("BBRv3 model round")[0];
    EXPECT_EQ(e.target, "vaskel_proto::congestion::bbr3::model");
    const std::vector<std::string> expected{"message",
                                            "controller_instance_id",
                                            "state",
                                            "round",
                                            "delivered_bytes",
                                            "lost_bytes",
                                            "inflight_bytes",
                                            "cwnd_bytes",
                                            "extra_acked_bytes",
                                            "extra_acked_delivered_bytes",
                                            "max_inflight_bytes",
                                            "offload_budget_bytes",
                                            "pacing_bytes_per_second",
                                            "bandwidth_bytes_per_second",
                                            "max_bandwidth_bytes_per_second",
                                            "short_term_bandwidth_bytes_per_second",
                                            "min_rtt_us",
                                            "long_term_inflight_bytes",
                                            "short_term_inflight_bytes",
                                            "app_limited_until_bytes",
                                            "sample_app_limited",
                                            "sample_rtt_us",
                                            "sample_delivery_bytes_per_second",
                                            "sample_lost_bytes",
                                            "sample_send_inflight_bytes"};
    // The names are compared as an ordered list, so adding, dropping, renaming or moving a field
    // fails here.
    EXPECT_EQ(e.names(), expected);
    EXPECT_EQ(*e.field("message"), "BBRv3 model round");
    EXPECT_EQ(*e.field("controller_instance_id"), std::to_string(bbr.instance_id()));
    EXPECT_EQ(*e.field("state"), "Startup");
    EXPECT_EQ(*e.field("round"), "1");
    EXPECT_EQ(*e.field("min_rtt_us"), "20000");
    // Bounds not yet set are printed as their marker values: infinity for a bandwidth, the largest
    // 64-bit number for a byte count.
    EXPECT_EQ(*e.field("short_term_bandwidth_bytes_per_second"), "inf");
    EXPECT_EQ(*e.field("long_term_inflight_bytes"), "18446744073709551615");
    // This is the flight as it stood when packet 0 was sent, which is that packet alone and not
    // the 4800 bytes sent in all.
    EXPECT_EQ(*e.field("sample_send_inflight_bytes"), "1200");
}

TEST(Bbr3, DisabledDiagnosticsEmitNothing) {
    // The argument turns diagnostics off. Rounds are run all the same, because the start of a
    // round is what would otherwise emit an event.
    CaptureSink sink(false);
    Bbr3 bbr(config_with_seed(1), 1200);
    Driver d{bbr};
    Instant t = kT0;
    for (int i = 0; i < 6; ++i)
        t = d.round_trip(t, ms(20), 8);
    EXPECT_TRUE(sink.events.empty());
}

TEST(Bbr3, UnsetDurationPrintsAsTheLargestSecondsCount) {
    // The product does not fit 64 bits, so it is formed in 128. The expected text is the largest
    // 64-bit number followed by six zeros, which shows that no digit is lost in printing.
    EXPECT_EQ(to_string(FieldValue(static_cast<unsigned __int128>(kMaxBytes) * 1000000u)),
              "18446744073709551615000000");
}

// Loss while probing Up sets the long-term bound from the loss, moves the
// cycle Down and says so; an undo then resumes at Refill.
TEST(Bbr3, LossInProbeUpSetsTheBoundAndIsUndoneToRefill) {
    CaptureSink sink;
    Bbr3 bbr(config_with_seed(5), 1200);
    BottleneckSim sim(bbr, LinkShape{.rate_bytes_per_second = 1.25e6, .rtt = ms(20), .buffer_bytes = 60000});
    // Stops at the first entry into Up, or after 20 simulated seconds. The assertion catches the
    // second case, in which the checks below would mean nothing.
    sim.run_for(secs(20), [&] { return bbr.state() == BbrState::ProbeBwUp; });
    ASSERT_EQ(bbr.state(), BbrState::ProbeBwUp);
    const std::uint64_t bound_before = bbr.long_term_inflight();
    // Drops the events of the run-up, so that the one bound event expected below must come from
    // the forced losses.
    sink.events.clear();

    std::vector<std::uint64_t> victims;
    // The packet numbers are collected before any loss is forced, so the map is not being walked
    // while force_loss acts on the simulator.
    for (const auto& [pn, packet] : sim.outstanding()) {
        if (victims.size() < 8) victims.push_back(pn);
    }
    ASSERT_EQ(victims.size(), 8u);
    for (std::uint64_t pn : victims)
        sim.force_loss(pn);
    EXPECT_EQ(bbr.state(), BbrState::ProbeBwDown);
    EXPECT_EQ(bbr.undo_state(), std::optional<BbrState>(BbrState::ProbeBwUp));
    EXPECT_NE(bbr.long_term_inflight(), Bbr3::kUnsetBytes);

    const auto bounds = sink.with_message("BBRv3 loss inflight bound");
    // Eight losses give a single event: once a loss has moved the cycle Down, the remaining ones
    // do not set the long-term bound again.
    ASSERT_EQ(bounds.size(), 1u);
    const CapturedEvent& e = *bounds[0];
    const std::vector<std::string> expected{"message",
                                            "controller_instance_id",
                                            "state",
                                            "round",
                                            "space",
                                            "packet_number",
                                            "packet_bytes",
                                            "packet_age_us",
                                            "send_inflight_bytes",
                                            "send_lost_bytes",
                                            "cumulative_lost_bytes",
                                            "loss_sample_bytes",
                                            "loss_prefix_inflight_bytes",
                                            "sample_app_limited",
                                            "target_inflight_bytes",
                                            "previous_bound_bytes",
                                            "resulting_bound_bytes"};
    EXPECT_EQ(e.names(), expected);
    // The event is emitted after the transition, so it names Down although the packets were lost
    // in Up.
    EXPECT_EQ(*e.field("state"), "ProbeBw(Down)");
    EXPECT_EQ(*e.field("space"), "Data");
    EXPECT_EQ(*e.field("packet_bytes"), "1200");
    EXPECT_EQ(*e.field("previous_bound_bytes"), std::to_string(bound_before));
    EXPECT_EQ(*e.field("resulting_bound_bytes"), std::to_string(bbr.long_term_inflight()));

    const std::uint64_t bound_after_loss = bbr.long_term_inflight();
    bbr.on_spurious_congestion_event();
    EXPECT_EQ(bbr.state(), BbrState::ProbeBwRefill);
    // The larger bound is kept. If none was set before the loss, the saved value is the largest
    // 64-bit number, so the undo leaves the bound unset again.
    EXPECT_EQ(bbr.long_term_inflight(), std::max(bound_before, bound_after_loss));
    EXPECT_FALSE(bbr.undo_state());
}

// The path holds 1.25e6 x 0.03 = 37500 bytes, and the 12000-byte buffer adds less than a third to
// that.
TEST(Bbr3, FirstShortTermLoweringStartsFromTheModel) {
    CaptureSink sink;
    Bbr3 bbr(config_with_seed(9), 1200);
    // A shallow buffer, so that cruising loses packets.
    BottleneckSim sim(bbr, LinkShape{.rate_bytes_per_second = 1.25e6, .rtt = ms(30), .buffer_bytes = 12000});
    bool unset_before = false;
    std::uint64_t cwnd_before = 0;
    // Both values are read before the ACK frame is closed, because closing it can lower them;
    // after_ack would come too late to see the old ones.
    sim.before_end_acks = [&] {
        unset_before = bbr.short_term_inflight() == Bbr3::kUnsetBytes;
        cwnd_before = bbr.window();
    };
    int checked = 0;
    sim.after_ack = [&] {
        const auto bounds = sink.with_message("BBRv3 short-term loss bound");
        if (bounds.empty()) return;
        const CapturedEvent& e = *bounds.back();
        // Only a lowering from an unset bound starts from the model: the previous bandwidth is
        // then the maximum estimate and the previous inflight is the window. Later ones start from
        // a bound already lowered and are passed over.
        if (unset_before) {
            EXPECT_EQ(*e.field("previous_bandwidth_bytes_per_second"), *e.field("maximum_bandwidth_bytes_per_second"));
            EXPECT_EQ(*e.field("previous_inflight_bytes"), std::to_string(cwnd_before));
            ++checked;
        }
        // Clearing after each ACK means that an event found next time belongs to that ACK, and so
        // matches the values saved just before it.
        sink.events.clear();
    };
    sim.run_for(secs(15));
    // Without this the test would also pass if no loss occurred and nothing was compared.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace korvane::quic::congestion
