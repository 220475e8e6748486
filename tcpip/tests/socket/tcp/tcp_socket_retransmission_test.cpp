// When and what the socket retransmits: duplicate ACKs and the recovery
// point, timer expiries before new data, the retransmission timer's
// restarts, SACKed data after a timeout or a fast retransmission, and
// giving a connection up when the peer stops answering.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/tcp_socket_harness.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using test::SentSegment;
using test::TcpSocketHarness;

std::vector<std::uint32_t> sequences_of(const std::vector<SentSegment>& segments) {
    std::vector<std::uint32_t> out;
    for (const SentSegment& s : segments) {
        out.push_back(s.seq());
    }
    return out;
}

// ESTABLISHED with `bytes` sent in 1,000-byte segments; the handshake's
// round trip of 0 ms leaves the RTO at its 200 ms floor.
std::uint32_t send_segments(TcpSocketHarness& h, std::size_t bytes) {
    h.establish();
    const std::uint32_t start = h.local_next;
    EXPECT_EQ(h.socket.send_slice(test::pattern(bytes)), bytes);
    EXPECT_EQ(h.poll_all().size(), (bytes + 999) / 1000);
    EXPECT_EQ(h.socket.rto(), 200ms);
    return start;
}

TEST(TcpSocketRetransmission, NoSecondFastRetransmitAtOrBelowTheRecoveryPoint) {
    TcpSocketHarness h;
    const std::uint32_t l = send_segments(h, 5000);
    h.peer_ack(l + 1000);
    // Three duplicates reporting [l+2000, l+5000) start a fast
    // retransmission, which resends only the hole.
    h.peer_ack(l + 1000, 65535, {{l + 2000, l + 3000}});
    h.peer_ack(l + 1000, 65535, {{l + 2000, l + 4000}});
    EXPECT_FALSE(h.socket.timer().is_fast_retransmit());
    h.peer_ack(l + 1000, 65535, {{l + 2000, l + 5000}});
    EXPECT_TRUE(h.socket.timer().is_fast_retransmit());
    EXPECT_EQ(sequences_of(h.poll_all()), (std::vector<std::uint32_t>{l + 1000}));
    EXPECT_EQ(h.socket.recovery_point(), SeqNumber::from_u32(l + 5000));
    // More duplicates at or below the recovery point start nothing.
    for (int i = 0; i < 3; ++i) {
        h.peer_ack(l + 1000, 65535, {{l + 2000, l + 5000}});
    }
    EXPECT_EQ(h.socket.duplicate_acks(), 6);
    EXPECT_FALSE(h.socket.timer().is_fast_retransmit());
    EXPECT_TRUE(h.poll_all().empty());

    // The ACK of everything equals the recovery point and keeps it; new
    // data is then lost with SACKed data beyond it: duplicates at the
    // recovery point start a fast retransmission again.
    h.peer_ack(l + 5000);
    EXPECT_EQ(h.socket.recovery_point(), SeqNumber::from_u32(l + 5000));
    ASSERT_EQ(h.socket.send_slice(test::pattern(3000)), 3000u);
    EXPECT_EQ(h.poll_all().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        h.peer_ack(l + 5000, 65535, {{l + 6000, l + 8000}});
    }
    EXPECT_TRUE(h.socket.timer().is_fast_retransmit());
    EXPECT_EQ(sequences_of(h.poll_all()), (std::vector<std::uint32_t>{l + 5000}));
    EXPECT_EQ(h.socket.recovery_point(), SeqNumber::from_u32(l + 8000));
    // Only an ACK above the recovery point clears it.
    h.peer_ack(l + 8000);
    EXPECT_TRUE(h.socket.recovery_point());
    ASSERT_EQ(h.socket.send_slice(test::pattern(1000)), 1000u);
    EXPECT_EQ(h.poll_all().size(), 1u);
    h.peer_ack(l + 9000);
    EXPECT_FALSE(h.socket.recovery_point());
}

TEST(TcpSocketRetransmission, AnExpiredTimerIsServedBeforeNewData) {
    TcpSocketHarness h;
    const std::uint32_t l = send_segments(h, 1000);
    h.advance(200ms);
    ASSERT_EQ(h.socket.send_slice(test::pattern(1000)), 1000u);
    const std::optional<SentSegment> first = h.poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq(), l);
    EXPECT_EQ(first->payload, test::pattern(1000));
    const std::optional<SentSegment> second = h.poll();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seq(), l + 1000);
    // The expiry doubled the RTO and re-armed the timer with it.
    EXPECT_EQ(h.socket.rto(), 400ms);
    ASSERT_TRUE(h.socket.timer().retransmit());
    EXPECT_EQ(h.socket.timer().retransmit()->expires_at, h.now() + 400ms);
    // The group saw a timer retransmission with the expired delay, fired
    // on time, and the resent bytes.
    const delivery::DeliveryCounters& counters = h.group_state().counters;
    EXPECT_EQ(counters.timeout_retransmit_transitions, 1u);
    EXPECT_EQ(counters.timeout_selected_rto_last_micros, 200'000u);
    EXPECT_EQ(counters.timeout_dispatch_overdue_max_micros, 0u);
    EXPECT_EQ(counters.timeout_retransmitted_payload_bytes, 1000u);
    EXPECT_EQ(counters.original_outstanding_bytes, 2000u);
}

TEST(TcpSocketRetransmission, TheTimerIsNotPushedBackBySendsAndKeepsItsBackoffUntilASample) {
    TcpSocketHarness h;
    const std::uint32_t l = send_segments(h, 1000);
    const stack_time::StackInstant first_sent = h.now();
    h.advance(100ms);
    ASSERT_EQ(h.socket.send_slice(test::pattern(1000)), 1000u);
    ASSERT_TRUE(h.poll());
    EXPECT_EQ(h.socket.timer().retransmit()->expires_at, first_sent + 200ms);
    // The expiry resends both segments; the timer, armed with 400 ms, is
    // again not moved by the second one.
    h.advance(100ms);
    EXPECT_EQ(sequences_of(h.poll_all()), (std::vector<std::uint32_t>{l, l + 1000}));
    EXPECT_EQ(h.socket.timer().retransmit()->expires_at, first_sent + 600ms);
    // An ACK of new data restarts the timer with the backed-off delay: the
    // retransmission gave no sample.
    h.advance(50ms);
    h.peer_ack(l + 1000);
    EXPECT_EQ(*h.socket.timer().retransmit(), (TcpTimer::Retransmit{h.now() + 400ms, 400ms}));
    // New data is timed; its ACK gives a fresh sample and the RTO it makes.
    ASSERT_EQ(h.socket.send_slice(test::pattern(2000)), 2000u);
    EXPECT_EQ(h.poll_all().size(), 2u);
    h.advance(50ms);
    h.peer_ack(l + 2000);
    EXPECT_EQ(h.socket.timer().retransmit()->delay, 400ms);
    h.peer_ack(l + 3000);
    EXPECT_EQ(h.socket.rto(), 200ms);
    EXPECT_EQ(*h.socket.timer().retransmit(), (TcpTimer::Retransmit{h.now() + 200ms, 200ms}));
}

TEST(TcpSocketRetransmission, SackedDataIsResentAfterATimeoutButNotAfterAFastRetransmit) {
    TcpSocketHarness timeout;
    std::uint32_t l = send_segments(timeout, 4000);
    timeout.peer_ack(l, 65535, {{l + 1000, l + 4000}});
    EXPECT_EQ(timeout.socket.scoreboard().ranges().size(), 1u);
    timeout.advance(200ms);
    EXPECT_EQ(sequences_of(timeout.poll_all()), (std::vector<std::uint32_t>{l, l + 1000, l + 2000, l + 3000}));
    EXPECT_TRUE(timeout.socket.scoreboard().ranges().empty());

    TcpSocketHarness fast;
    l = send_segments(fast, 4000);
    for (int i = 0; i < 3; ++i) {
        fast.peer_ack(l, 65535, {{l + 1000, l + 4000}});
    }
    EXPECT_EQ(sequences_of(fast.poll_all()), (std::vector<std::uint32_t>{l}));
    EXPECT_EQ(fast.socket.scoreboard().ranges().size(), 1u);
}

TEST(TcpSocketRetransmission, RetransmissionsFillOnlyTheHolesBetweenSackedRanges) {
    TcpSocketHarness h;
    const std::uint32_t l = send_segments(h, 6000);
    // Holes: [l, l+500), [l+1500, l+2000) and [l+4000, l+6000).
    for (int i = 0; i < 3; ++i) {
        h.peer_ack(l, 65535, {{l + 500, l + 1500}, {l + 2000, l + 4000}});
    }
    const std::vector<SentSegment> resent = h.poll_all();
    std::vector<std::pair<std::uint32_t, std::size_t>> spans;
    for (const SentSegment& s : resent) {
        spans.emplace_back(s.seq(), s.payload.size());
    }
    EXPECT_EQ(spans, (std::vector<std::pair<std::uint32_t, std::size_t>>{
                         {l, 500}, {l + 1500, 500}, {l + 4000, 1000}, {l + 5000, 1000}}));
}

TEST(TcpSocketRetransmission, ASackPeersAckArmsTheTimerWhenNothingElseCanBeSent) {
    TcpSocketHarness h;
    h.establish();
    const std::uint32_t l = h.local_next;
    ASSERT_EQ(h.socket.send_slice(test::pattern(3000)), 3000u);
    // One segment out; more could follow, so no timer yet.
    ASSERT_TRUE(h.poll());
    ASSERT_TRUE(h.socket.timer().idle());
    // The peer closes its window without acknowledging anything.
    h.peer_ack(l, 0);
    ASSERT_TRUE(h.socket.timer().retransmit());
    EXPECT_EQ(*h.socket.timer().retransmit(), (TcpTimer::Retransmit{h.now() + 200ms, 200ms}));
}

TEST(TcpSocketRetransmission, TheDuplicateCountSaturatesAt255) {
    platform::logging::TestSink sink("tarnip::socket::tcp=debug");
    TcpSocketHarness h;
    const std::uint32_t l = send_segments(h, 1000);
    for (int i = 0; i < 257; ++i) {
        h.peer_ack(l);
    }
    EXPECT_EQ(h.socket.duplicate_acks(), 255);
    std::vector<std::string> numbers;
    for (const platform::logging::CapturedEvent& event : sink.events()) {
        if (event.message == "received duplicate ACK") {
            numbers.push_back(event.field("duplicate_nr").value_or(""));
        }
    }
    ASSERT_EQ(numbers.size(), 257u);
    EXPECT_EQ(numbers[2], "3");
    EXPECT_EQ(numbers[254], "255");
    EXPECT_EQ(numbers[256], "255+");
    // Every duplicate from the third on, since no retransmission fired yet.
    EXPECT_EQ(sink.count("tarnip::socket::tcp", "started fast retransmit"), 255u);
}

// Serves the socket until `until` like the interface would: every segment
// it wants to send is taken and shown to `answer`, which may reply; time
// moves to the socket's next poll instant.
struct ServedRun {
    std::optional<stack_time::StackInstant> first_resend;
    std::optional<stack_time::StackInstant> reset_at;
    std::size_t probes = 0;
};

ServedRun run_until(TcpSocketHarness& h, stack_time::StackDuration span,
                    const std::function<void(TcpSocketHarness&, const SentSegment&)>& answer) {
    ServedRun run;
    const stack_time::StackInstant until = h.now() + span;
    // The end of what was sent before the run.
    std::optional<std::uint32_t> highest_end = h.socket.send_next().to_u32();
    for (int step = 0; step < 100'000; ++step) {
        for (const SentSegment& s : h.poll_all()) {
            const std::uint32_t end = s.seq() + static_cast<std::uint32_t>(s.len());
            if (s.is(SegmentControl::Rst)) {
                run.reset_at = h.now();
            } else if (s.len() == 1 && s.payload.size() == 1 &&
                       s.seq() + 1 == h.socket.send_unacknowledged().to_u32()) {
                ++run.probes;
            } else if (s.len() > 0 && highest_end && SeqNumber::from_u32(s.seq()) < SeqNumber::from_u32(*highest_end) &&
                       !run.first_resend) {
                run.first_resend = h.now();
            }
            if (s.len() > 0 && (!highest_end || SeqNumber::from_u32(end) > SeqNumber::from_u32(*highest_end))) {
                highest_end = end;
            }
            answer(h, s);
        }
        if (!h.socket.tuple() || h.now() >= until) {
            return run;
        }
        const PollAt at = h.socket.next_poll(h.cx);
        EXPECT_FALSE(at.is_now()) << "the socket wants to send but sent nothing";
        h.cx.now = std::min(at.instant().value_or(until), until);
    }
    ADD_FAILURE() << "the run did not end";
    return run;
}

void silent(TcpSocketHarness&, const SentSegment&) {}

struct GiveUpCase {
    std::string name;
    // Brings the socket to the situation; returns when the row's clock
    // starts (the instant the row's expectations count from).
    std::function<void(TcpSocketHarness&)> setup;
    std::function<void(TcpSocketHarness&, const SentSegment&)> answer;
    stack_time::StackDuration run_for;
    // The reset's time after the first resend (or, for probes, after the
    // first probe); none when the connection must stay.
    std::optional<stack_time::StackDuration> reset_after_first;
    std::optional<stack_time::StackDuration> reset_after_start;
};

class GiveUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUp, UnansweredRetransmissionsOrProbesEndTheConnectionAfter100s) {
    const GiveUpCase& c = GetParam();
    TcpSocketHarness h;
    c.setup(h);
    const stack_time::StackInstant start = h.now();
    const ServedRun run = run_until(h, c.run_for, c.answer);
    if (!c.reset_after_first && !c.reset_after_start) {
        EXPECT_FALSE(run.reset_at);
        EXPECT_TRUE(h.socket.tuple());
        EXPECT_NE(h.socket.state(), TcpState::Closed);
        return;
    }
    ASSERT_TRUE(run.reset_at) << "no reset";
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
    if (c.reset_after_start) {
        EXPECT_EQ(*run.reset_at - start, *c.reset_after_start);
    }
    if (c.reset_after_first) {
        ASSERT_TRUE(run.first_resend);
        EXPECT_EQ(*run.reset_at - *run.first_resend, *c.reset_after_first);
    }
}

void data_outstanding(TcpSocketHarness& h) {
    send_segments(h, 1000);
}
void syn_ack_outstanding(TcpSocketHarness& h) {
    h.deliver(h.segment(SegmentControl::Syn, 1000, std::nullopt));
}
void fin_outstanding(TcpSocketHarness& h) {
    h.establish();
    h.socket.begin_close();
}
void window_closed_with_data(TcpSocketHarness& h) {
    h.establish();
    h.peer_ack(h.local_next, 0);
    ASSERT_EQ(h.socket.send_slice(test::pattern(1000)), 1000u);
}
void idle_connection(TcpSocketHarness& h) {
    h.establish();
}
// The peer answers every probe, keeping its window closed.
void answer_with_zero_window(TcpSocketHarness& h, const SentSegment& s) {
    if (s.payload.size() == 1 && s.seq() + 1 == h.local_next) {
        h.peer_ack(h.local_next, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GiveUp,
    testing::Values(GiveUpCase{"data", data_outstanding, silent, 300s, 100s, std::nullopt},
                    // First SYN|ACK resend after the initial 700 ms.
                    GiveUpCase{"syn_ack", syn_ack_outstanding, silent, 300s, 100s, 100'700ms},
                    GiveUpCase{"fin", fin_outstanding, silent, 300s, 100s, std::nullopt},
                    // Probes every 28 s from the peer's last ACK: the first at 28 s.
                    GiveUpCase{"window_probes", window_closed_with_data, silent, 300s, std::nullopt, 128s},
                    GiveUpCase{"probes_answered_with_zero_window", window_closed_with_data, answer_with_zero_window,
                               600s, std::nullopt, std::nullopt},
                    // Keep-alives on an idle connection are not given up: the idle
                    // timeout ends it.
                    GiveUpCase{"idle_keep_alives", idle_connection, silent, 300s, std::nullopt, std::nullopt},
                    GiveUpCase{"idle_timeout", idle_connection, silent, 7300s, std::nullopt, 7200s}),
    [](const testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
