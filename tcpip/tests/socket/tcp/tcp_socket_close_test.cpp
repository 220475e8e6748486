// Ending connections: FIN exchanges from either side or both at once,
// TIME-WAIT and its restart, FINs that arrive early, aborts, and the
// keep-alives of an idle connection.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using test::SentSegment;
using test::TcpSocketHarness;

// Puts one socket through its closing states while a harness plays the peer, supplies the clock
// and hands back each segment a poll emits. Most tests establish a connection, start the close or
// abort, then check the state and the numbers of the next segment. begin_close itself sends
// nothing, so a poll must follow before the FIN's number can be acknowledged. A FIN takes one
// sequence number, hence the recurring fin->seq() + 1. The end of a connection shows as Closed
// together with an empty tuple().
TEST(TcpSocketClose, ARetransmittedFinInTimeWaitWaits10sMore) {
    TcpSocketHarness h;
    h.establish();
    h.socket.begin_close();
    const std::optional<SentSegment> fin = h.poll();
    ASSERT_TRUE(fin && fin->is(SegmentControl::Fin));
    EXPECT_EQ(h.socket.state(), TcpState::FinWait1);
    h.peer_ack(fin->seq() + 1);
    EXPECT_EQ(h.socket.state(), TcpState::FinWait2);
    const TcpRepr peer_fin = h.segment(SegmentControl::Fin, h.peer_next, fin->seq() + 1);
    h.deliver(peer_fin);
    EXPECT_EQ(h.socket.state(), TcpState::TimeWait);
    const std::optional<SentSegment> ack = h.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), h.peer_next + 1);
    EXPECT_EQ(h.socket.next_deadline(), h.now() + 10s);

    // The peer did not see our ACK and sends its FIN again.
    h.advance(6s);
    const std::optional<SentSegment> again = h.deliver(peer_fin);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ack(), h.peer_next + 1);
    EXPECT_EQ(h.socket.next_deadline(), h.now() + 10s);
    // This is 6 + 9 = 15 s after the first FIN, well past the original 10 s deadline. The socket
    // still waits only because the second FIN restarted the period, which now ends at 16 s.
    h.advance(9s);
    h.socket.service_timers(h.now());
    EXPECT_EQ(h.socket.state(), TcpState::TimeWait);
    EXPECT_FALSE(h.poll());
    h.advance(1s);
    // No service_timers call comes first here, so the poll must notice the expired wait itself,
    // close the socket and emit nothing.
    EXPECT_FALSE(h.poll());
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
}

TEST(TcpSocketClose, TimeWaitEndsThroughTheDriversTimerServiceToo) {
    TcpSocketHarness h;
    h.establish();
    h.socket.begin_close();
    const std::optional<SentSegment> fin = h.poll();
    // This FIN also acknowledges ours, so the socket goes from FinWait1 to TimeWait without
    // passing through FinWait2.
    h.deliver(h.segment(SegmentControl::Fin, h.peer_next, fin->seq() + 1));
    ASSERT_EQ(h.socket.state(), TcpState::TimeWait);
    h.advance(10s);
    h.socket.service_timers(h.now());
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
}

TEST(TcpSocketClose, PassiveCloseEndsWithoutReset) {
    TcpSocketHarness h;
    h.establish();
    h.peer_data(test::pattern(5));
    h.deliver(h.segment(SegmentControl::Fin, h.peer_next, h.local_next));
    // deliver leaves peer_next alone, so the number taken by the FIN is added by hand.
    h.peer_next += 1;
    EXPECT_EQ(h.socket.state(), TcpState::CloseWait);
    // Nothing was polled between the data and the FIN, so a single ACK covers both: 5 bytes + 1.
    const std::vector<SentSegment> acks = h.poll_all();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack(), h.peer_next);
    h.socket.begin_close();
    EXPECT_EQ(h.socket.state(), TcpState::LastAck);
    const std::optional<SentSegment> fin = h.poll();
    ASSERT_TRUE(fin && fin->is(SegmentControl::Fin));
    EXPECT_EQ(fin->seq(), h.local_next);
    h.peer_ack(h.local_next + 1);
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
    EXPECT_FALSE(h.poll());
}

TEST(TcpSocketClose, SimultaneousCloseGoesThroughClosing) {
    TcpSocketHarness h;
    h.establish();
    h.socket.begin_close();
    const std::optional<SentSegment> fin = h.poll();
    ASSERT_TRUE(fin);
    // The peer's FIN crosses ours: it does not acknowledge it yet.
    h.deliver(h.segment(SegmentControl::Fin, h.peer_next, fin->seq()));
    h.peer_next += 1;
    EXPECT_EQ(h.socket.state(), TcpState::Closing);
    const std::optional<SentSegment> ack = h.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), h.peer_next);
    // The acknowledgement of our FIN leads from Closing to TimeWait, whereas in LastAck it leads
    // straight to Closed.
    h.peer_ack(fin->seq() + 1);
    EXPECT_EQ(h.socket.state(), TcpState::TimeWait);
    EXPECT_EQ(h.socket.next_deadline(), h.now() + 10s);
}

TEST(TcpSocketClose, TheFinFollowsQueuedData) {
    TcpSocketHarness h;
    h.establish();
    ASSERT_EQ(h.socket.send_slice(test::pattern(2500)), 2500u);
    h.socket.begin_close();
    // At the peer's MSS of 1,000, 2,500 bytes become 1,000 + 1,000 + 500, and the FIN rides on the
    // last segment instead of needing a fourth.
    const std::vector<SentSegment> sent = h.poll_all();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].is(SegmentControl::None));
    EXPECT_EQ(sent[0].payload.size(), 1000u);
    EXPECT_TRUE(sent[2].is(SegmentControl::Fin));
    EXPECT_EQ(sent[2].seq(), h.local_next + 2000);
    EXPECT_EQ(sent[2].payload, test::pattern(500, 2000));
    // 2,500 bytes plus the FIN make 2,501. The FIN occupies no buffer space, so just 2,500 bytes
    // leave the send queue.
    h.peer_ack(h.local_next + 2501);
    EXPECT_EQ(h.socket.state(), TcpState::FinWait2);
    EXPECT_EQ(h.socket.send_queue(), 0u);
}

TEST(TcpSocketClose, AFinIsHonouredOnlyOnceAllDataBeforeItArrived) {
    TcpSocketHarness h;
    h.establish();
    const std::uint32_t start = h.peer_next;
    const test::Bytes tail = test::pattern(100, 100);
    const TcpRepr fin_with_data = h.segment(SegmentControl::Fin, start + 100, h.local_next, 65535, tail);
    EXPECT_TRUE(h.deliver(fin_with_data));
    EXPECT_EQ(h.socket.state(), TcpState::Established);
    h.deliver(h.segment(SegmentControl::Psh, start, h.local_next, 65535, test::pattern(100)));
    // The held bytes 100 to 199 join once the hole fills, but the FIN that came with them was not
    // remembered. The peer has to send it again.
    EXPECT_EQ(h.socket.receive_next().to_u32(), start + 200);
    EXPECT_EQ(h.socket.state(), TcpState::Established);
    h.deliver(fin_with_data);
    EXPECT_EQ(h.socket.state(), TcpState::CloseWait);
    // All 100 payload bytes are old by now, yet the FIN at start + 200 is new. It moves the
    // sequence by one and queues no byte twice.
    EXPECT_EQ(h.socket.receive_next().to_u32(), start + 201);
    EXPECT_EQ(h.socket.recv_queue(), 200u);
}

TEST(TcpSocketClose, AbortSendsOneResetAtTheCurrentSequence) {
    TcpSocketHarness h;
    h.establish();
    h.peer_data(test::pattern(10));
    h.socket.abort_connection();
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    // The state is already Closed while the reset is still owed, so next_poll must ask for an
    // immediate poll or the reset would not go out.
    EXPECT_EQ(h.socket.next_poll(h.cx), PollAt::now());
    const std::optional<SentSegment> reset = h.poll();
    ASSERT_TRUE(reset && reset->is(SegmentControl::Rst));
    EXPECT_EQ(reset->seq(), h.local_next);
    EXPECT_EQ(reset->ack(), h.peer_next);
    EXPECT_FALSE(h.socket.tuple());
    EXPECT_FALSE(h.poll());
    EXPECT_EQ(h.socket.next_poll(h.cx), PollAt::on_ingress());
}

TEST(TcpSocketClose, ARefusedEmissionIsBuiltAgainUnchanged) {
    TcpSocketHarness h;
    h.establish();
    ASSERT_EQ(h.socket.send_slice(test::pattern(500)), 500u);
    h.refuse_next_emission();
    EXPECT_FALSE(h.poll());
    // A refused emission must not advance send_next. Otherwise the next poll would skip these 500
    // bytes.
    EXPECT_EQ(h.socket.send_next().to_u32(), h.local_next);
    const std::optional<SentSegment> sent = h.poll();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq(), h.local_next);
    EXPECT_EQ(sent->payload, test::pattern(500));
}

TEST(TcpSocketClose, KeepAlivesProbeAnIdleConnection) {
    TcpSocketHarness h;
    h.socket.set_keep_alive(std::nullopt);
    h.establish();
    EXPECT_FALSE(h.poll());
    EXPECT_EQ(h.socket.next_deadline(), h.now() + 7200s);
    // Turning keep-alives on makes one due at once.
    h.socket.set_keep_alive(28s);
    const std::optional<SentSegment> first = h.poll();
    ASSERT_TRUE(first);
    // The probe repeats a number the peer has already acknowledged, which obliges it to answer,
    // and send_next stays where it was.
    EXPECT_EQ(first->seq(), h.local_next - 1);
    EXPECT_EQ(first->payload, test::Bytes{0});
    EXPECT_EQ(first->ack(), h.peer_next);
    EXPECT_TRUE(first->is(SegmentControl::None));
    EXPECT_EQ(h.socket.send_next().to_u32(), h.local_next);
    // The next one 28 s later; the peer's answer starts the interval anew.
    h.advance(27s);
    EXPECT_FALSE(h.poll());
    h.advance(1s);
    ASSERT_TRUE(h.poll());
    // Counted from the second probe, the answer arrives at 10 s, so the next probe is due at 38 s.
    // At 37 s the socket is still silent, although the old interval would have ended at 28 s.
    h.advance(10s);
    h.peer_ack(h.local_next);
    h.advance(27s);
    EXPECT_FALSE(h.poll());
    h.advance(1s);
    EXPECT_TRUE(h.poll());
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
