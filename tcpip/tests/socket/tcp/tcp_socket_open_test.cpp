// Opening a connection: listening, which segments a socket takes, the
// SYN|ACK and the options it negotiates, initial sequence numbers, and
// what the stream operations allow in each state.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/programs.hpp"
#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace korvane::tcpip::socket::tcp {
namespace {

using ip_wire::IpAddress;
using ip_wire::Ipv4Address;
using ip_wire::Ipv6Address;
using ip_wire::SegmentControl;
using test::HarnessOptions;
using test::PeerSyn;
using test::TcpSocketHarness;

// Takes a socket from listening to an open connection and checks each step against tables of
// cases. Each row of the listen and stream tables names a helper that brings a fresh harness into
// the starting state, then gives the expected result. The harness socket starts out listening on
// port 443 for one peer. An accepted SYN leads to SynReceived at once, but its SYN|ACK appears
// only at the next poll, and the peer's ACK of that completes the opening. The last table checks
// rst_reply, a free function that needs no socket.
const IpAddress kLocal4 = Ipv4Address(203, 0, 113, 10);
const IpAddress kPeer4 = Ipv4Address(10, 77, 0, 2);
const IpAddress kLocal6 = Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10);

// One call of listen_for: the starting state, the two endpoints, and what must hold afterwards.
// state_after is compared for refused calls too, so a refusal has to leave the state as it was.
struct ListenCase {
    std::string name;
    // Brings a fresh socket into the state the row starts from.
    std::function<void(TcpSocketHarness&)> before;
    IpListenEndpoint local;
    IpListenEndpoint remote;
    std::expected<void, TcpListenError> result;
    TcpState state_after;
};

class ListenFor : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenFor, TakesOrRefusesTheEndpoints) {
    const ListenCase& c = GetParam();
    TcpSocketHarness h;
    c.before(h);
    EXPECT_EQ(h.socket.listen_for(c.local, c.remote), c.result);
    EXPECT_EQ(h.socket.state(), c.state_after);
    // Only an accepted call stores the endpoints. It must also forget the old connection, which
    // matters for the row that starts in TIME-WAIT.
    if (c.result) {
        EXPECT_EQ(h.socket.listen_local(), c.local);
        EXPECT_EQ(h.socket.listen_remote(), c.remote);
        EXPECT_FALSE(h.socket.tuple());
    }
}

void stay_listening(TcpSocketHarness&) {}
// A fresh harness socket is already listening, so it has to be aborted to get a Closed one.
void close_first(TcpSocketHarness& h) {
    h.socket.abort_connection();
}
void establish(TcpSocketHarness& h) {
    h.establish();
}
// The peer's FIN acknowledges ours as well, so one segment is enough to get from FinWait1 to
// TimeWait. The time-out is not awaited, so the old tuple is still set when the row calls
// listen_for.
void reach_time_wait(TcpSocketHarness& h) {
    h.establish();
    h.socket.begin_close();
    const auto fin = h.poll();
    h.deliver(h.segment(SegmentControl::Fin, h.peer_next, fin->seq() + 1));
    ASSERT_EQ(h.socket.state(), TcpState::TimeWait);
}

// A listening socket may change its remote endpoint but not its local one. An address may be left
// open, whereas a port of 0 on either side is unaddressable, and so are two addresses of different
// families.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListenFor,
    testing::Values(
        ListenCase{"closed_socket", close_first, {kLocal4, 443}, {kPeer4, 40000}, {}, TcpState::Listen},
        ListenCase{"any_address", close_first, {std::nullopt, 80}, {std::nullopt, 1}, {}, TcpState::Listen},
        ListenCase{"time_wait_resets_first", reach_time_wait, {kLocal4, 443}, {kPeer4, 40001}, {}, TcpState::Listen},
        ListenCase{"same_local_new_remote", stay_listening, {kLocal4, 443}, {kPeer4, 40001}, {}, TcpState::Listen},
        ListenCase{"other_local_while_listening",
                   stay_listening,
                   {kLocal4, 444},
                   {kPeer4, 40000},
                   std::unexpected(TcpListenError::InvalidState),
                   TcpState::Listen},
        ListenCase{"established",
                   establish,
                   {kLocal4, 443},
                   {kPeer4, 40000},
                   std::unexpected(TcpListenError::InvalidState),
                   TcpState::Established},
        ListenCase{"local_port_zero",
                   close_first,
                   {kLocal4, 0},
                   {kPeer4, 40000},
                   std::unexpected(TcpListenError::Unaddressable),
                   TcpState::Closed},
        ListenCase{"remote_port_zero",
                   close_first,
                   {kLocal4, 443},
                   {kPeer4, 0},
                   std::unexpected(TcpListenError::Unaddressable),
                   TcpState::Closed},
        ListenCase{"two_families",
                   close_first,
                   {kLocal6, 443},
                   {kPeer4, 40000},
                   std::unexpected(TcpListenError::Unaddressable),
                   TcpState::Closed}),
    [](const testing::TestParamInfo<ListenCase>& info) { return info.param.name; });

TEST(TcpSocketOpen, ListenTakesOnlyASynLessSegmentBetweenItsEndpoints) {
    TcpSocketHarness h;
    const auto ip = [&](IpAddress src, IpAddress dst) { return IpRepr(src, dst, ip_wire::IpProtocol::Tcp, 20, 64); };
    const TcpRepr syn = h.segment(SegmentControl::Syn, 1, std::nullopt);
    // The following checks change one thing at a time, source address, destination address, source
    // port and then the ACK, so each refusal has a single cause.
    EXPECT_TRUE(h.socket.matches_segment(ip(kPeer4, kLocal4), syn));
    EXPECT_FALSE(h.socket.matches_segment(ip(Ipv4Address(10, 77, 0, 3), kLocal4), syn));
    EXPECT_FALSE(h.socket.matches_segment(ip(kPeer4, Ipv4Address(203, 0, 113, 11)), syn));
    TcpRepr other_port = syn;
    other_port.src_port = 40001;
    EXPECT_FALSE(h.socket.matches_segment(ip(kPeer4, kLocal4), other_port));
    EXPECT_FALSE(h.socket.matches_segment(ip(kPeer4, kLocal4), h.segment(SegmentControl::Syn, 1, 5)));
    // A reset or a bare segment in LISTEN is dropped without answer.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, 1, std::nullopt)));
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::None, 1, std::nullopt)));
    EXPECT_EQ(h.socket.state(), TcpState::Listen);
    // Once connected only the four endpoints match; CLOSED takes nothing.
    h.establish();
    EXPECT_TRUE(h.socket.matches_segment(ip(kPeer4, kLocal4), h.segment(SegmentControl::None, 1, 5)));
    EXPECT_FALSE(h.socket.matches_segment(ip(kPeer4, kLocal4), other_port));
    h.socket.abort_connection();
    // The reset of the abort has not been polled yet, but the socket already takes no more
    // segments for its old endpoints.
    EXPECT_FALSE(h.socket.matches_segment(ip(kPeer4, kLocal4), h.segment(SegmentControl::None, 1, 5)));
}

// One handshake: the harness options and the peer's SYN go in, and the SYN|ACK's fields and the
// negotiated values are expected to come out. The rows fill the fields by position, so their order
// matters.
struct SynCase {
    std::string name;
    HarnessOptions options;
    PeerSyn syn;
    // The SYN|ACK's options and window.
    std::uint16_t mss;
    // Empty means the option is absent, which differs from a present option with shift 0.
    std::optional<std::uint8_t> window_scale;
    bool sack_permitted;
    std::uint16_t window;
    // Negotiated.
    std::size_t peer_mss;
    std::uint8_t own_shift;
};

class SynOptions : public testing::TestWithParam<SynCase> {};

TEST_P(SynOptions, SynAckOffersWhatThePeerOffered) {
    const SynCase& c = GetParam();
    TcpSocketHarness h(c.options);
    // establish returns the SYN|ACK and also completes the handshake, so the negotiated values can
    // be read from the socket right after it.
    const test::SentSegment syn_ack = h.establish(c.syn);
    EXPECT_EQ(syn_ack.tcp.max_seg_size, c.mss);
    EXPECT_EQ(syn_ack.tcp.window_scale, c.window_scale);
    EXPECT_EQ(syn_ack.tcp.sack_permitted, c.sack_permitted);
    EXPECT_EQ(syn_ack.tcp.window_len, c.window);
    EXPECT_EQ(syn_ack.ack(), c.syn.seq + 1);
    EXPECT_FALSE(syn_ack.tcp.timestamp);
    EXPECT_EQ(h.socket.peer_mss(), c.peer_mss);
    EXPECT_EQ(h.socket.own_window_shift(), c.own_shift);
    EXPECT_EQ(h.socket.peer_sack_permitted(), c.sack_permitted);
}

// The own MSS is 1,504 - 40 = 1,464 over IPv4 and 1,504 - 60 = 1,444 over IPv6. The own shift is
// the smallest that brings the buffer size within 16 bits: 393,216 >> 2 is 98,304 and still too
// large, while >> 3 gives 49,152. A SYN without an MSS option counts as 536.
INSTANTIATE_TEST_SUITE_P(
    Rows, SynOptions,
    testing::Values(
        // MTU 1504 less 40; the SYN|ACK's window is never scaled.
        SynCase{"ipv4_defaults", {}, {}, 1464, std::nullopt, true, 65535, 1000, 0},
        SynCase{"ipv6", {.ipv6 = true}, {}, 1444, std::nullopt, true, 65535, 1000, 0},
        SynCase{"no_mss_option", {}, {.mss = std::nullopt}, 1464, std::nullopt, true, 65535, 536, 0},
        SynCase{"no_sack", {}, {.sack_permitted = false}, 1464, std::nullopt, false, 65535, 1000, 0},
        // 65,536 bytes: bit length 17, shift 1.
        SynCase{"shift_1_at_65536", {.rx_buffer = 65536}, {.window_scale = 7}, 1464, 1, true, 65535, 1000, 1},
        SynCase{"shift_0_at_65535", {.rx_buffer = 65535}, {.window_scale = 7}, 1464, 0, true, 65535, 1000, 0},
        SynCase{"shift_3_at_393216", {.rx_buffer = 393216}, {.window_scale = 2}, 1464, 3, true, 65535, 1000, 3},
        // Without the peer's option the own shift drops to 0.
        SynCase{"peer_without_scaling", {.rx_buffer = 393216}, {}, 1464, std::nullopt, true, 65535, 1000, 0},
        SynCase{"small_buffer", {.rx_buffer = 4096}, {.window_scale = 0}, 1464, 0, true, 4096, 1000, 0}),
    [](const testing::TestParamInfo<SynCase>& info) { return info.param.name; });

TEST(TcpSocketOpen, ASynWithZeroMssIsDroppedAndTheSocketKeepsListening) {
    TcpSocketHarness h;
    TcpRepr syn = h.segment(SegmentControl::Syn, 5000, std::nullopt);
    syn.max_seg_size = 0;
    EXPECT_FALSE(h.deliver(syn));
    EXPECT_EQ(h.socket.state(), TcpState::Listen);
    EXPECT_FALSE(h.poll());
    // The refused SYN left nothing behind, so the same endpoints can try again with a usable MSS.
    syn.max_seg_size = 1200;
    EXPECT_FALSE(h.deliver(syn));
    EXPECT_EQ(h.socket.state(), TcpState::SynReceived);
    EXPECT_EQ(h.socket.peer_mss(), 1200u);
}

TEST(TcpSocketOpen, SynReceivedRefusesAWrongAckWithAResetAndIgnoresSegmentsWithoutAck) {
    TcpSocketHarness h;
    // No direct reply is expected even for a good SYN; the SYN|ACK is left to the poll below.
    ASSERT_FALSE(h.deliver(h.segment(SegmentControl::Syn, 5000, std::nullopt)));
    const auto syn_ack = h.poll();
    ASSERT_TRUE(syn_ack);
    // A repeated SYN carries no ACK: dropped.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Syn, 5000, std::nullopt)));
    // An ACK of something else: RST at that number.
    const auto reset = h.deliver(h.segment(SegmentControl::None, 5001, syn_ack->seq() + 7));
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->is(SegmentControl::Rst));
    // The reset takes its sequence number from the offending ACK, so that the sender finds it
    // acceptable, and carries no ACK itself.
    EXPECT_EQ(reset->seq(), syn_ack->seq() + 7);
    EXPECT_FALSE(reset->tcp.ack_number);
    EXPECT_EQ(h.socket.state(), TcpState::SynReceived);
    // A reset in the window ends the connection without answer: this
    // socket listened for one peer only.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, 5001, std::nullopt)));
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
    EXPECT_FALSE(h.poll());
}

TEST(TcpSocketOpen, AResetInSynReceivedReturnsAnyPeerListenerToListen) {
    TcpSocketHarness h;
    // The harness socket is listening already, and this is allowed because the local endpoint
    // stays the same. Only the peer's address is opened up.
    ASSERT_TRUE(h.socket.listen_for({h.local().address, 443}, {std::nullopt, 40000}));
    ASSERT_FALSE(h.deliver(h.segment(SegmentControl::Syn, 5000, std::nullopt)));
    ASSERT_TRUE(h.poll());
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, 5001, std::nullopt)));
    EXPECT_EQ(h.socket.state(), TcpState::Listen);
    EXPECT_FALSE(h.socket.tuple());
    // The listener keeps the open address it was given, not the address of the peer that has just
    // reset.
    EXPECT_EQ(h.socket.listen_remote(), (IpListenEndpoint{std::nullopt, 40000}));
}

TEST(TcpSocketOpen, InitialSequenceNumbersFollowTheSeededGenerator) {
    constexpr std::uint64_t kSeed = 0x5eed;
    // The expected values come from a separate Python implementation, called with the seed and the
    // number of values, so the generator is not compared with itself.
    const test::ProgramRun run =
        test::run_program({KORVANE_PYTHON, std::string(KORVANE_TEST_DIR) + "/socket/tcp/initial_sequence.py",
                           std::to_string(kSeed), "4"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::uint32_t> expected;
    std::istringstream lines(run.output);
    for (std::uint32_t value = 0; lines >> value;) {
        expected.push_back(value);
    }
    // Reading stops at the first thing that is not a number. This check catches a short or garbled
    // output before expected[0] and expected[1] are used.
    ASSERT_EQ(expected.size(), 4u);

    StackRandom generator(kSeed);
    for (std::uint32_t value : expected) {
        EXPECT_EQ(generator.next_u32(), value);
    }
    // The SYN|ACK carries the generator's next value; the interface's state
    // then serves the next connection.
    TcpSocketHarness h({.seed = kSeed});
    // Matching the very first value shows that nothing else draws from the generator before the
    // SYN|ACK.
    EXPECT_EQ(h.establish().seq(), expected[0]);
    TcpSocket second(RingBuffer(1024), RingBuffer(1024));
    ASSERT_TRUE(second.listen_for({h.local().address, 443}, {h.peer().address, 40001}));
    TcpRepr syn = h.segment(SegmentControl::Syn, 9, std::nullopt);
    syn.src_port = 40001;
    const IpRepr ip(h.peer().address, h.local().address, ip_wire::IpProtocol::Tcp, syn.buffer_len(), 64);
    // The second socket is driven directly but with the harness's context, so both sockets draw
    // from one generator.
    second.handle_segment(h.cx, ip, syn);
    // Nothing has been acknowledged yet, so this is still the initial sequence number. It can be
    // read before the SYN|ACK is sent.
    EXPECT_EQ(second.send_unacknowledged().to_u32(), expected[1]);
}

// One state and what the stream calls return there. recv may be 0 without being an error: the
// connection is open but has no data yet.
struct StreamCase {
    std::string name;
    std::function<void(TcpSocketHarness&)> reach;
    TcpState state;
    std::expected<std::size_t, TcpSendError> send;
    std::expected<std::size_t, TcpRecvError> recv;
};

class StreamOperations : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamOperations, AreAllowedByState) {
    const StreamCase& c = GetParam();
    TcpSocketHarness h;
    c.reach(h);
    ASSERT_EQ(h.socket.state(), c.state);
    const test::Bytes data = test::pattern(10);
    EXPECT_EQ(h.socket.send_slice(data), c.send);
    RingBuffer source(16);
    source.push_slice(data);
    // The stream variant must agree with send_slice on both the count and the error, so one
    // expected value serves both.
    EXPECT_EQ(h.socket.enqueue_from_stream(source, 16), c.send);
    std::array<std::uint8_t, 64> out{};
    EXPECT_EQ(h.socket.recv_slice(out), c.recv);
}

// Delivers five bytes and then the FIN, and leaves both unread and the ACK unpolled. peer_data
// moves peer_next, so the FIN comes right after the data.
void peer_finished(TcpSocketHarness& h) {
    h.establish();
    const test::Bytes data = test::pattern(5);
    h.peer_data(data);
    h.deliver(h.segment(SegmentControl::Fin, h.peer_next, h.local_next));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamOperations,
    testing::Values(StreamCase{"listen", stay_listening, TcpState::Listen, std::unexpected(TcpSendError::InvalidState),
                               std::unexpected(TcpRecvError::InvalidState)},
                    StreamCase{"established", establish, TcpState::Established, 10u, 0u},
                    // The peer's five bytes are still readable, then Finished.
                    StreamCase{"close_wait", peer_finished, TcpState::CloseWait, 10u, 5u},
                    StreamCase{"closed", close_first, TcpState::Closed, std::unexpected(TcpSendError::InvalidState),
                               std::unexpected(TcpRecvError::InvalidState)}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The five bytes are read as 3 + 2 through two different calls that drain the same queue. The FIN
// is reported as Finished only once that queue is empty, so no data is lost to it.
TEST(TcpSocketOpen, ReadingPastThePeersFinIsFinished) {
    TcpSocketHarness h;
    peer_finished(h);
    std::array<std::uint8_t, 3> out{};
    EXPECT_EQ(h.socket.recv_slice(out), 3u);
    RingBuffer destination(64);
    EXPECT_EQ(h.socket.dequeue_into(destination, 64), 2u);
    EXPECT_EQ(h.socket.recv_slice(out), std::unexpected(TcpRecvError::Finished));
}

TEST(TcpSocketOpen, TimestampsAreUsedOnlyWhenThePeerSentOne) {
    for (const bool peer_sends : {true, false}) {
        SCOPED_TRACE(peer_sends ? "peer sends timestamps" : "peer sends none");
        TcpSocketHarness h;
        std::uint32_t clock = 500;
        // The counter goes up at each call, so 500 on the SYN|ACK and 501 on the data show that
        // the generator ran once for each of them.
        h.socket.set_timestamp_generator([&clock] { return clock++; });
        h.socket.set_hop_limit(17);
        TcpRepr syn = h.segment(SegmentControl::Syn, 7000, std::nullopt);
        syn.max_seg_size = 1000;
        if (peer_sends) {
            syn.timestamp = ip_wire::TcpTimestamp{90, 0};
        }
        h.deliver(syn);
        const std::optional<test::SentSegment> syn_ack = h.poll();
        ASSERT_TRUE(syn_ack);
        EXPECT_EQ(syn_ack->ip.hop_limit(), 17);
        // A generator is set in this pass too, so its presence alone must not turn timestamps on.
        if (!peer_sends) {
            EXPECT_FALSE(syn_ack->tcp.timestamp);
            continue;
        }
        EXPECT_EQ(syn_ack->tcp.timestamp, (ip_wire::TcpTimestamp{500, 90}));
        TcpRepr ack = h.segment(SegmentControl::None, 7001, syn_ack->seq() + 1);
        ack.timestamp = ip_wire::TcpTimestamp{95, 500};
        h.deliver(ack);
        ASSERT_EQ(h.socket.send_slice(test::pattern(10)), 10u);
        const std::optional<test::SentSegment> data = h.poll();
        ASSERT_TRUE(data);
        // The echo follows the peer's latest value, 95 from its ACK, and no longer the 90 of its
        // SYN.
        EXPECT_EQ(data->tcp.timestamp, (ip_wire::TcpTimestamp{501, 95}));
    }
}

struct ResetCase {
    std::string name;
    SegmentControl control;
    std::optional<std::uint32_t> ack;
    std::size_t payload;
    // The reset: its sequence number and acknowledgement.
    std::uint32_t seq;
    std::optional<std::uint32_t> acks;
};

class ResetReply : public testing::TestWithParam<ResetCase> {};

// The reply swaps addresses and ports and uses a hop limit of 64, not the 30 of the incoming
// packet.
TEST_P(ResetReply, AnswersASegmentNoSocketTakes) {
    const ResetCase& c = GetParam();
    TcpSocketHarness h;
    const test::Bytes payload = test::pattern(c.payload);
    const TcpRepr tcp = h.segment(c.control, 1000, c.ack, 65535, payload);
    const IpRepr ip(h.peer().address, h.local().address, ip_wire::IpProtocol::Tcp, tcp.buffer_len(), 30);
    const TcpReply reply = rst_reply(ip, tcp);
    EXPECT_EQ(reply.ip.src_addr(), h.local().address);
    EXPECT_EQ(reply.ip.dst_addr(), h.peer().address);
    EXPECT_EQ(reply.ip.hop_limit(), 64);
    EXPECT_EQ(reply.ip.payload_len(), reply.tcp.buffer_len());
    EXPECT_EQ(reply.tcp.src_port, tcp.dst_port);
    EXPECT_EQ(reply.tcp.dst_port, tcp.src_port);
    EXPECT_EQ(reply.tcp.control, SegmentControl::Rst);
    EXPECT_EQ(reply.tcp.seq_number.to_u32(), c.seq);
    EXPECT_EQ(reply.tcp.ack_number ? std::optional(reply.tcp.ack_number->to_u32()) : std::nullopt, c.acks);
    EXPECT_TRUE(reply.tcp.payload.empty());
}

// With an ACK, the reset takes that number, 77, as its sequence and acknowledges nothing. Without
// one it has sequence 0 and acknowledges all the segment occupied, where SYN and FIN count as one:
// 1,000 + 1 = 1,001, 1,000 + 10 + 1 = 1,011 and 1,000 + 10 = 1,010.
INSTANTIATE_TEST_SUITE_P(Rows, ResetReply,
                         testing::Values(ResetCase{"syn", SegmentControl::Syn, std::nullopt, 0, 0, 1001},
                                         ResetCase{"fin_with_data", SegmentControl::Fin, std::nullopt, 10, 0, 1011},
                                         ResetCase{"data_without_ack", SegmentControl::Psh, std::nullopt, 10, 0, 1010},
                                         ResetCase{"with_ack", SegmentControl::None, 77, 10, 77, std::nullopt}),
                         [](const testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
