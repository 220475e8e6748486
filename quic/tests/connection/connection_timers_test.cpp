/*
 * Exercises the connection's timers and the bookkeeping of received packets that rearms them. A
 * test sets deadlines directly or through the methods that arm them, calls the timeout handler
 * with a chosen instant and then reads the timer table, the state, the trace or the event queues.
 * The handler acts on deadlines that have been reached, so a test moves time forward simply by
 * passing a later instant. Many expected values come from the probe timeout of 999 ms that applies
 * before the first RTT sample. The last test runs the short and the general receive path side by
 * side and compares the two connections after each packet.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}

// Initial RTT 333 ms, variation 166.5 ms: one probe timeout is 999 ms.
constexpr Duration kInitialPto = Duration::from_millis(999);

SentPacketRecord ack_eliciting_packet(Instant sent) {
    return test::sent_packet(sent, true, 1200);
}

TEST(ConnectionTimers, ExpiredTimersRunInIndexOrderAndTiesGoToTheLowerSlot) {
    test::CaptureTrace trace;
    auto conn = test::client_connection();
    const Instant t = kStart + ms(50);
    // The timers are set in a different order from the one they must fire in, so the result cannot
    // come from insertion order. KeepAlive lies 1 ms later and must not run in this call.
    conn->timers().set(ConnectionTimer::MaxAckDelay, t);
    conn->timers().set(ConnectionTimer::Pacing, t);
    conn->timers().set(ConnectionTimer::KeyDiscard, t);
    conn->timers().set(ConnectionTimer::Close, t);
    conn->timers().set(ConnectionTimer::KeepAlive, t + ms(1));
    EXPECT_EQ(conn->next_connection_timeout(), t);

    conn->handle_connection_timeout(t);

    std::vector<std::string> fired;
    // Each expiry traces a "timeout" event with the timer's name; other messages are left out so
    // that only the firing order is compared.
    for (const auto& e : trace.events) {
        if (e.message == "timeout") {
            fired.push_back(e.field("timer"));
        }
    }
    // Close drains the connection; the KeyDiscard deadline of the same
    // instant is still handled in the same call.
    EXPECT_EQ(fired, (std::vector<std::string>{"Close", "KeyDiscard", "Pacing", "MaxAckDelay"}));
    EXPECT_TRUE(conn->is_drained());
    // Draining through the Close timer leaves KeepAlive armed, so its deadline becomes the next
    // one.
    EXPECT_EQ(conn->next_connection_timeout(), t + ms(1));
}

TEST(ConnectionTimers, ProbeTimeoutBacksOffAndStopsGrowingAfterSixteen) {
    auto conn = test::client_connection();
    Instant now = kStart;
    // Nothing has been sent, yet a client still in its handshake gets a probe deadline. Without
    // one, a client and a server that may not send could wait for each other forever.
    conn->set_loss_detection_timer(now);
    ASSERT_EQ(conn->timers().get(ConnectionTimer::LossDetection), now + kInitialPto);

    for (std::uint32_t count = 0; count < 20; ++count) {
        // Time jumps to the armed deadline, so each round fires exactly one probe timeout.
        now = *conn->timers().get(ConnectionTimer::LossDetection);
        conn->handle_connection_timeout(now);
        ASSERT_EQ(conn->pto_count(), count + 1);
        // The wait doubles with each expiry: 1998 ms after the first, 3996 ms after the second.
        // From the sixteenth on the factor stays at 65536, which also keeps the shift and the
        // product far from overflow.
        const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(count + 1, 16);
        EXPECT_EQ(*conn->timers().get(ConnectionTimer::LossDetection), now + kInitialPto * factor)
            << "after " << count + 1 << " probe timeouts";
    }
}

TEST(ConnectionTimers, ProbeWithNothingInFlightDuringHandshakeSchedulesOneProbe) {
    test::CaptureTrace trace;
    auto conn = test::client_connection();
    conn->set_loss_detection_timer(kStart);
    conn->handle_connection_timeout(kStart + kInitialPto);
    // With nothing in flight there is nothing to recover, so one probe is enough to get the peer
    // to answer.
    EXPECT_EQ(conn->space(PacketNumberSpace::Initial).loss_probes, 1u);

    // With an ack-eliciting packet in flight the probe timeout owes two.
    auto busy = test::client_connection();
    busy->record_sent_packet(busy->allocate_packet_number(PacketNumberSpace::Initial), ack_eliciting_packet(kStart),
                             PacketNumberSpace::Initial);
    // Recording a packet does not set this time in the tests, and the probe deadline is measured
    // from it, so it is filled in by hand.
    busy->space(PacketNumberSpace::Initial).time_of_last_ack_eliciting = kStart;
    busy->set_loss_detection_timer(kStart);
    busy->handle_connection_timeout(kStart + kInitialPto);
    EXPECT_EQ(busy->space(PacketNumberSpace::Initial).loss_probes, 2u);

    // Both connections write to the same trace and the first match belongs to the idle one. The
    // count is the number of earlier probe timeouts, hence "0" for the first.
    const auto pto =
        std::find_if(trace.events.begin(), trace.events.end(), [](const auto& e) { return e.message == "PTO fired"; });
    ASSERT_NE(pto, trace.events.end());
    EXPECT_EQ(pto->field("count"), "0");
    EXPECT_EQ(pto->field("space"), "Initial");
}

TEST(ConnectionTimers, ProbeDeadlineTakesTheEarliestSpaceAndSkipsDataWhileHandshaking) {
    auto conn = test::client_connection();
    auto& initial = conn->space(PacketNumberSpace::Initial);
    auto& data = conn->space(PacketNumberSpace::Data);
    // The Initial packet leaves 30 ms after the Data packet. If Data competed during the handshake
    // it would win with the earlier deadline, so getting Initial proves that it was passed over.
    conn->record_sent_packet(0, ack_eliciting_packet(kStart + ms(30)), PacketNumberSpace::Initial);
    initial.time_of_last_ack_eliciting = kStart + ms(30);
    conn->record_sent_packet(0, ack_eliciting_packet(kStart), PacketNumberSpace::Data);
    data.time_of_last_ack_eliciting = kStart;

    auto target = conn->get_pto_time_and_space(kStart);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->second, PacketNumberSpace::Initial);
    EXPECT_EQ(target->first, kStart + ms(30) + kInitialPto);

    // Once established the Data space competes, its candidate carrying the
    // peer's maximum ACK delay.
    conn->set_state(Established{});
    conn->set_peer_max_ack_delay(ms(25));
    target = conn->get_pto_time_and_space(kStart);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->second, PacketNumberSpace::Data);
    EXPECT_EQ(target->first, kStart + kInitialPto + ms(25));
}

TEST(ConnectionTimers, AntiAmplificationBlockedServerHasNoLossDetectionDeadline) {
    auto params = test::connection_params(default_transport_configuration(), ServerSideData{});
    QuicConnection server(std::move(params));
    // An unvalidated server may send three times what it received. With 100 bytes in and 300 out
    // the budget is used up, and a probe timeout would be pointless because no probe could be
    // sent.
    server.path().total_received = 100;
    server.path().total_sent = 300;
    server.record_sent_packet(0, ack_eliciting_packet(kStart), PacketNumberSpace::Initial);
    server.space(PacketNumberSpace::Initial).time_of_last_ack_eliciting = kStart;
    server.set_loss_detection_timer(kStart);
    EXPECT_FALSE(server.timers().get(ConnectionTimer::LossDetection));

    // One more received byte raises the limit to 303, which is above the 300 sent, so the timer is
    // armed again.
    server.path().total_received = 101;
    server.set_loss_detection_timer(kStart);
    EXPECT_EQ(server.timers().get(ConnectionTimer::LossDetection), kStart + kInitialPto);
}

TEST(ConnectionTimers, IdleTimeoutUsesTheLargerOfTimeoutAndThreeProbeTimeouts) {
    auto config = test::test_transport_config();
    config->max_idle_timeout = VarInt::from_u32(1000);
    auto conn = test::client_connection(config);
    // The smaller of the two sides' values applies: min(1000, 30000) = 1000 ms.
    conn->negotiate_idle_timeout(ms(30'000));
    EXPECT_EQ(conn->idle_timeout(), ms(1000));
    conn->rearm_idle_timer(kStart, PacketNumberSpace::Initial);
    // Three probe timeouts, 2997 ms, exceed the negotiated 1000 ms. Taking the larger gives lost
    // packets time to be probed before the connection is given up.
    EXPECT_EQ(conn->timers().get(ConnectionTimer::Idle), kStart + kInitialPto * 3);

    // A peer that announces no timeout leaves the local one in force.
    conn->negotiate_idle_timeout(std::nullopt);
    EXPECT_EQ(conn->idle_timeout(), ms(1000));

    auto unlimited = test::test_transport_config();
    // Zero means no local limit, not an immediate timeout, so the peer's value is later taken as
    // it is.
    unlimited->max_idle_timeout = VarInt::from_u32(0);
    auto open = test::client_connection(unlimited);
    EXPECT_FALSE(open->idle_timeout());
    open->negotiate_idle_timeout(ms(5000));
    EXPECT_EQ(open->idle_timeout(), ms(5000));
}

TEST(ConnectionTimers, IdleExpiryKillsWithTimedOutReportedOnce) {
    auto conn = test::client_connection();
    conn->rearm_idle_timer(kStart, PacketNumberSpace::Initial);
    const Instant deadline = *conn->timers().get(ConnectionTimer::Idle);
    // Here the 30 s timeout is larger than the 2997 ms of three probe timeouts and decides the
    // deadline.
    EXPECT_EQ(deadline, kStart + ms(30'000));
    // Unlike a local close, an idle expiry skips the closing state: the connection drains at once,
    // the endpoint hears it once and the application gets one termination event.
    conn->handle_connection_timeout(deadline);

    EXPECT_TRUE(conn->is_drained());
    EXPECT_EQ(conn->next_connection_timeout(), std::nullopt);
    auto update = conn->poll_endpoint_event();
    ASSERT_TRUE(update);
    EXPECT_TRUE(is_connection_drained(*update));
    EXPECT_FALSE(conn->poll_endpoint_event());

    auto event = conn->poll_application_event();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<ConnectionTerminated>(*event));
    EXPECT_EQ(std::get<ConnectionTerminated>(*event).error.to_string(), "timed out");
    EXPECT_FALSE(conn->poll_application_event());
}

TEST(ConnectionTimers, PushNewCidQueuesMoreIdsOnlyWhileOpen) {
    auto config = test::test_transport_config();
    auto params = test::connection_params(config);
    // The lifetime of issued ids is what gives the PushNewCid timer a deadline when a batch
    // arrives.
    params.local_id_lifetime = ms(500);
    QuicConnection conn(std::move(params));
    conn.handle_connection_event(NewLocalIds{{IssuedId{1, test::cid(0x21), ResetToken{}}}, kStart});
    const auto deadline = conn.timers().get(ConnectionTimer::PushNewCid);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(conn.space(PacketNumberSpace::Data).pending.new_cids.size(), 1u);

    // A further batch while the deadline lies ahead leaves it alone.
    conn.handle_connection_event(NewLocalIds{{IssuedId{2, test::cid(0x22), ResetToken{}}}, kStart + ms(100)});
    EXPECT_EQ(conn.timers().get(ConnectionTimer::PushNewCid), deadline);

    // On expiry the connection does not make ids itself; it asks the endpoint for more.
    conn.handle_connection_timeout(*deadline);
    auto update = conn.poll_endpoint_event();
    ASSERT_TRUE(update);
    ASSERT_TRUE(std::holds_alternative<MoreLocalIdsNeeded>(*update));

    QuicConnection closing(test::connection_params(config));
    closing.close_quic_connection(kStart, VarInt::from_u32(0), SharedBytes{});
    // Set after the close, since closing clears the other timers. Its deadline of 1 ms also lies
    // well before the Close timer at 2997 ms, so an empty queue means that the expiry was ignored
    // and not that some other event was missed.
    closing.timers().set(ConnectionTimer::PushNewCid, kStart + ms(1));
    closing.handle_connection_timeout(kStart + ms(1));
    EXPECT_FALSE(closing.poll_endpoint_event());
}

TEST(ConnectionTimers, KeepAliveRequestsPingInTheHighestSpace) {
    auto config = test::test_transport_config();
    config->keep_alive_interval = ms(5000);
    auto conn = test::client_connection(config);
    conn->set_state(Established{});
    conn->set_highest_space(PacketNumberSpace::Data);
    // Receiving an authenticated packet is what arms the keep-alive timer, a full interval after
    // the arrival.
    conn->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt, 0, false, true);
    EXPECT_EQ(conn->timers().get(ConnectionTimer::KeepAlive), kStart + ms(5000));
    conn->handle_connection_timeout(kStart + ms(5000));
    // The expiry only requests the ping; sending it is left to the next packet that gets built.
    EXPECT_TRUE(conn->space(PacketNumberSpace::Data).ping_pending);
}

TEST(ConnectionTimers, PathValidationExpiryWithoutPreviousPathOnlyClearsTheChallenge) {
    auto conn = test::client_connection();
    conn->path().challenge = 0x1234;
    conn->path().challenge_pending = true;
    conn->timers().set(ConnectionTimer::PathValidation, kStart);
    // The remote address is saved first because an expired validation may fall back to a previous
    // path. None exists here, so the address has to stay and no new congestion controller is
    // created.
    const auto remote = conn->path().remote;
    conn->handle_connection_timeout(kStart);
    EXPECT_FALSE(conn->path().challenge);
    EXPECT_FALSE(conn->path().challenge_pending);
    EXPECT_EQ(conn->path().remote, remote);
    EXPECT_EQ(conn->controller_instances(), 0u);
}

TEST(AuthenticatedPacket, BookkeepingCountsEcnTracksSpinAndBoundsRanges) {
    auto conn = test::client_connection();
    auto& data = conn->space(PacketNumberSpace::Data);
    // Packet 2 arrives first, with the spin bit set and an ECT(0) mark. It becomes the highest
    // number received, against which the next packet counts as late.
    conn->note_authenticated_packet(kStart, PacketNumberSpace::Data, EcnCodepoint::Ect0, 2, true, true);
    EXPECT_EQ(conn->authenticated_packets(), 1u);
    EXPECT_TRUE(conn->receiving_ecn());
    EXPECT_TRUE(conn->permit_idle_reset());
    EXPECT_EQ(data.received_ecn.ect0, 1u);
    // The client inverts the received spin bit.
    EXPECT_FALSE(conn->spin());
    EXPECT_EQ(data.highest_received, 2u);

    // An older packet does not move the spin bit.
    conn->note_authenticated_packet(kStart, PacketNumberSpace::Data, EcnCodepoint::Ce, 1, false, true);
    EXPECT_FALSE(conn->spin());
    EXPECT_TRUE(data.pending_acks.immediate_ack_required());
    EXPECT_EQ(data.received_ecn.ce, 1u);

    // Every other number opens a range; the 65th pushes out the lowest.
    for (std::uint64_t pn = 10; pn < 10 + 2 * 64; pn += 2) {
        conn->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt, pn, false, true);
    }
    EXPECT_EQ(data.pending_acks.ranges().len(), 64u);
    EXPECT_EQ(data.pending_acks.ranges().min()->start, 10u);
    EXPECT_EQ(data.pending_acks.largest_received()->first, 136u);
}

// The short path for a client's 1-RTT packet without ECN must leave the
// connection as the general path does, also when the idle period's inputs
// (RTT, maximum ACK delay, idle timeout) change between packets.
TEST(AuthenticatedPacket, DataPacketShortPathMatchesTheGeneralPath) {
    auto config = test::test_transport_config();
    config->keep_alive_interval = ms(5000);
    config->max_idle_timeout = VarInt::from_u32(1000);
    auto general = test::client_connection(config);
    auto short_path = test::client_connection(config);
    // Both connections get identical settings, so a later difference can only come from the
    // receive path that was used.
    for (auto* conn : {general.get(), short_path.get()}) {
        conn->set_state(Established{});
        conn->set_highest_space(PacketNumberSpace::Data);
        conn->negotiate_idle_timeout(ms(30'000));
    }
    struct Step {
        std::uint64_t number;
        bool spin;
        std::uint64_t after_ms;
        // The optional inputs are applied to both connections just before the step's packet; an
        // empty one leaves the earlier value in force.
        std::optional<Duration> rtt_sample;
        std::optional<Duration> peer_max_ack_delay;
        std::optional<Duration> peer_idle_timeout;
    };
    // Packets 3 and 4 arrive late, after 5 and 6, so gaps open and close and the spin bit has to
    // ignore them. The inputs move the idle period between its two candidates: at the initial RTT
    // three probe timeouts exceed the 1000 ms timeout, after the 10 ms sample the timeout is the
    // larger, and a peer value of 500 ms then shortens it. A short path that kept an outdated
    // period would fail at one of these steps.
    const Step steps[] = {
        {0, true, 0, {}, {}, {}},      {1, false, 1, {}, {}, {}},     {2, true, 2, ms(10), {}, {}},
        {5, true, 3, {}, {}, {}},      {3, false, 4, {}, ms(40), {}}, {6, false, 5, ms(2), {}, {}},
        {4, true, 6, {}, {}, ms(500)}, {7, true, 7, {}, {}, {}},
    };
    for (const Step& step : steps) {
        const Instant now = kStart + ms(step.after_ms);
        for (auto* conn : {general.get(), short_path.get()}) {
            if (step.rtt_sample) {
                conn->path().rtt.update(Duration::zero(), *step.rtt_sample);
            }
            if (step.peer_max_ack_delay) {
                conn->set_peer_max_ack_delay(*step.peer_max_ack_delay);
            }
            if (step.peer_idle_timeout) {
                conn->negotiate_idle_timeout(*step.peer_idle_timeout);
            }
        }
        // Same instant, number and spin bit for both. The short path takes no space, ECN mark or
        // further flag, since it serves only Data packets without ECN.
        general->note_authenticated_packet(now, PacketNumberSpace::Data, std::nullopt, step.number, step.spin, true);
        short_path->note_authenticated_data_packet(now, step.number, step.spin);

        SCOPED_TRACE(step.number);
        const auto& a = general->space(PacketNumberSpace::Data);
        const auto& b = short_path->space(PacketNumberSpace::Data);
        // Compared after each step rather than once at the end, because a later packet rearms the
        // timers and would hide an earlier difference.
        EXPECT_EQ(short_path->timers().get(ConnectionTimer::Idle), general->timers().get(ConnectionTimer::Idle));
        EXPECT_EQ(short_path->timers().get(ConnectionTimer::KeepAlive),
                  general->timers().get(ConnectionTimer::KeepAlive));
        EXPECT_EQ(short_path->authenticated_packets(), general->authenticated_packets());
        EXPECT_EQ(short_path->permit_idle_reset(), general->permit_idle_reset());
        EXPECT_EQ(short_path->receiving_ecn(), general->receiving_ecn());
        EXPECT_EQ(short_path->spin(), general->spin());
        EXPECT_EQ(b.highest_received, a.highest_received);
        EXPECT_EQ(b.pending_acks.largest_received(), a.pending_acks.largest_received());
        // The ranges are compared interval by interval, including the number of intervals, so
        // ranges merged differently would show even if the largest number received were the same.
        const auto ra = a.pending_acks.ranges().intervals();
        const auto rb = b.pending_acks.ranges().intervals();
        EXPECT_TRUE(std::equal(ra.begin(), ra.end(), rb.begin(), rb.end()));
    }
    // The idle deadline followed the last RTT sample and the shorter timeout.
    EXPECT_EQ(short_path->timers().get(ConnectionTimer::Idle),
              kStart + ms(7) + std::max(ms(500), short_path->pto(PacketNumberSpace::Data) * 3));
}

}  // namespace
}  // namespace korvane::quic
