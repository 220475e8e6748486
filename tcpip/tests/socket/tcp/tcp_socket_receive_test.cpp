// What the socket does with what it receives: the acknowledgement
// schedule, answers to unacceptable segments at most once a second, hostile
// segments against an established connection, window updates, segment
// sizes within the MTU, and which segments are staged for the one-pass
// checksum check.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "tcpip/ip_wire/checksum.hpp"

#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using test::Bytes;
using test::HarnessOptions;
using test::SentSegment;
using test::TcpSocketHarness;

// Feeds segments to an established socket and checks the reply, the receive queue and the numbers
// after each one. A reply can come from the delivery itself, as for an unacceptable segment, or
// from a later poll, as for an ACK that is scheduled, so the tests look at both. Repeated answers
// to unacceptable segments need the clock advanced by a second. Two tables share their checks
// among many rows: one stages payloads ahead of handling, the other runs scripts of hostile
// segments and then checks the fixed limits. The helper here empties the receive queue to compare
// its bytes.
Bytes received(TcpSocketHarness& h) {
    Bytes out(h.socket.recv_queue());
    EXPECT_EQ(h.socket.recv_slice(out).value_or(0), out.size());
    return out;
}

TEST(TcpSocketReceive, TheFirst16DataSegmentsAreAcknowledgedAtOnceThenDelayed) {
    TcpSocketHarness h;
    h.establish();
    const Bytes data = test::pattern(100);
    for (int i = 0; i < 16; ++i) {
        // The delivery gives no reply even for these segments. The ACK is only marked as due and
        // leaves with the next poll.
        EXPECT_FALSE(h.peer_data(data));
        const std::optional<SentSegment> ack = h.poll();
        ASSERT_TRUE(ack) << "segment " << i;
        EXPECT_EQ(ack->ack(), h.peer_next);
    }
    // The 17th waits for the 10 ms delay.
    EXPECT_FALSE(h.peer_data(data));
    EXPECT_FALSE(h.poll());
    EXPECT_EQ(h.socket.next_poll(h.cx), PollAt::at(h.now() + 10ms));
    h.advance(9ms);
    EXPECT_FALSE(h.poll());
    h.advance(1ms);
    const std::optional<SentSegment> delayed = h.poll();
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->ack(), h.peer_next);
    // A full MSS (1,000 bytes) unacknowledged forces the ACK out.
    const Bytes half = test::pattern(600);
    // The first 600 bytes stay below the MSS and wait. The second make 1,200, so the ACK goes out
    // without any time passing.
    EXPECT_FALSE(h.peer_data(half));
    EXPECT_FALSE(h.poll());
    EXPECT_FALSE(h.peer_data(half));
    const std::optional<SentSegment> forced = h.poll();
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->ack(), h.peer_next);
}

TEST(TcpSocketReceive, WithoutAckDelayEverySegmentIsAnsweredAtOnce) {
    TcpSocketHarness h;
    h.socket.set_ack_delay(std::nullopt);
    // With the allowance at 0, the immediate answer can only come from the missing delay. It is
    // returned by the delivery itself, which leaves nothing for the poll.
    h.socket.set_quick_ack_allowance(0);
    h.establish();
    const std::optional<SentSegment> ack = h.peer_data(test::pattern(10));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), h.peer_next);
    EXPECT_FALSE(h.poll());
}

TEST(TcpSocketReceive, UnacceptableSegmentsAndProbesGetOneAckPerSecond) {
    TcpSocketHarness h;
    h.establish();
    const Bytes data = test::pattern(10);
    // The default window is unscaled and reaches at most 65,535 bytes, so 70,000 lies beyond it.
    const TcpRepr beyond = h.segment(SegmentControl::Psh, h.peer_next + 70'000, h.local_next, 65535, data);
    const TcpRepr probe = h.segment(SegmentControl::None, h.peer_next - 1, h.local_next);
    const std::optional<SentSegment> first = h.deliver(beyond);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ack(), h.peer_next);
    EXPECT_EQ(first->seq(), h.local_next);
    h.advance(500ms);
    EXPECT_FALSE(h.deliver(beyond));
    EXPECT_FALSE(h.deliver(probe));
    h.advance(500ms);
    // A full second has passed since the first answer. The refusals at 500 ms did not restart the
    // period, and both kinds of segment share one limit: after this answer the next is possible at
    // 2 s.
    EXPECT_TRUE(h.deliver(probe));
    EXPECT_FALSE(h.deliver(probe));
    h.advance(1s);
    EXPECT_TRUE(h.deliver(beyond));
    EXPECT_EQ(h.socket.recv_queue(), 0u);
    EXPECT_TRUE(h.socket.assembler().is_empty());
}

TEST(TcpSocketReceive, AWindowUpdateFollowsWhenTheApplicationReads) {
    // A buffer of 4,000 bytes lets four segments of 1,000 close the window completely.
    TcpSocketHarness h({.rx_buffer = 4000});
    h.establish();
    for (int i = 0; i < 4; ++i) {
        h.peer_data(test::pattern(1000, 1000 * static_cast<std::size_t>(i)));
        h.poll_all();
    }
    EXPECT_EQ(h.socket.recv_queue(), 4000u);
    EXPECT_FALSE(h.poll());
    // The peer sees a closed window: any opening is announced.
    std::array<std::uint8_t, 1500> part{};
    ASSERT_EQ(h.socket.recv_slice(std::span(part).first(1000)), 1000u);
    const std::optional<SentSegment> opened = h.poll();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->tcp.window_len, 1000);
    // Then only a window at least twice what the peer still sees.
    ASSERT_EQ(h.socket.recv_slice(std::span(part).first(500)), 500u);
    // The peer still sees 1,000, so an update needs at least 2,000 free. After this read there are
    // 1,500 and the socket stays silent; the next 500 reach the threshold.
    EXPECT_FALSE(h.poll());
    ASSERT_EQ(h.socket.recv_slice(std::span(part).first(500)), 500u);
    const std::optional<SentSegment> update = h.poll();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->tcp.window_len, 2000);
    EXPECT_EQ(update->ack(), h.peer_next);
    EXPECT_FALSE(h.poll());
}

TEST(TcpSocketReceive, SegmentsCarryingOptionsStillFitTheMtu) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
        TcpSocketHarness h({.ipv6 = ipv6});
        // The peer's MSS fills the MTU exactly once headers are counted.
        h.establish({.mss = static_cast<std::uint16_t>(ipv6 ? 1444 : 1464)});
        // 3,000 bytes are enough for two full segments. After the first 1,464 there are 1,536
        // left, more than the 1,452 that fit beside a SACK block, so the second also fills the
        // MTU.
        ASSERT_EQ(h.socket.send_slice(test::pattern(3000)), 3000u);
        const std::optional<SentSegment> plain = h.poll();
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->ip.buffer_len(), 1504u);
        // Out-of-order data makes every segment carry a SACK block, which
        // takes its room from the payload.
        h.deliver(h.segment(SegmentControl::Psh, h.peer_next + 500, h.local_next, 65535, test::pattern(100)));
        const std::optional<SentSegment> with_sack = h.poll();
        ASSERT_TRUE(with_sack);
        ASSERT_TRUE(with_sack->tcp.sack_ranges[0]);
        EXPECT_EQ(with_sack->ip.buffer_len(), 1504u);
        // One SACK block takes 2 + 8 = 10 bytes of options, padded to 12.
        EXPECT_EQ(with_sack->payload.size(), (ipv6 ? 1444u : 1464u) - 12);
    }
}

// Only plain in-order data that fits the receive window whole is staged
// (copied into free space, summed, uncommitted); staging changes nothing
// the socket shows, and a staged segment then handled is taken as if it
// had been copied there by the handling.
struct StagingCase {
    std::string name;
    std::size_t size;
    // Prepares the socket and gives the segment to stage, carrying `payload`.
    std::function<TcpRepr(TcpSocketHarness&, const Bytes& payload)> segment;
    bool staged;
};

class PayloadStaging : public testing::TestWithParam<StagingCase> {};

TEST_P(PayloadStaging, TakesOnlyPlainInOrderDataThatFitsAndChangesNothingUntilHandled) {
    const StagingCase& c = GetParam();
    TcpSocketHarness h({.rx_buffer = 4000});
    h.establish();
    // The pattern starts at 3 so that the payload can be told from the bytes some rows queue
    // beforehand, which start at 0.
    const Bytes payload = test::pattern(c.size, 3);
    const TcpRepr tcp = c.segment(h, payload);
    // These values are taken after the row's function has run, because that function may itself
    // deliver data or a FIN.
    const std::size_t queued = h.socket.recv_queue();
    const auto rcv_nxt = h.socket.receive_next();
    const bool held = !h.socket.assembler().is_empty();
    const PollAt poll_at = h.socket.next_poll(h.cx);

    // Staging writes into free buffer space without committing it, so the checks that follow must
    // find every visible value as before, whether the segment was taken or refused.
    const std::optional<std::uint16_t> sum = h.socket.stage_payload(tcp);
    EXPECT_EQ(h.socket.recv_queue(), queued);
    EXPECT_EQ(h.socket.receive_next(), rcv_nxt);
    EXPECT_EQ(!h.socket.assembler().is_empty(), held);
    EXPECT_EQ(h.socket.next_poll(h.cx), poll_at);
    ASSERT_EQ(sum.has_value(), c.staged);
    if (!c.staged) {
        return;
    }
    EXPECT_EQ(*sum, ip_wire::internet_checksum(payload));
    // Yes tells the handling that the payload is already in the buffer. It has to be the segment
    // just staged, with nothing else handled in between.
    h.deliver(tcp, TcpSocket::PayloadStaged::Yes);
    EXPECT_EQ(h.socket.receive_next(), rcv_nxt + payload.size());
    const Bytes all = received(h);
    ASSERT_EQ(all.size(), queued + payload.size());
    // Bytes queued earlier, 2,500 in one row, are skipped so that just the staged payload is
    // compared.
    EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(queued), all.end()), payload);
}

// Builds a segment relative to the next byte the peer would send. The offset is signed so that -10
// can reach back into old data, and the cast wraps the sum to 32 bits as sequence numbers do.
TcpRepr data_at(TcpSocketHarness& h, std::int64_t offset, const Bytes& payload,
                SegmentControl control = SegmentControl::Psh) {
    return h.segment(control, static_cast<std::uint32_t>(h.peer_next + offset), h.local_next, 65535, payload);
}

// The limit is the 4,000-byte buffer: 4,000 bytes fit, 4,001 do not, and 1,000 still fit behind
// 2,500 queued ones. The refused rows each break one condition, such as a gap, an overlap, a flag
// or a missing ACK.
INSTANTIATE_TEST_SUITE_P(
    Rows, PayloadStaging,
    testing::Values(
        StagingCase{"PlainData", 1000, [](auto& h, const auto& p) { return data_at(h, 0, p); }, true},
        StagingCase{"WithoutPsh", 1000, [](auto& h, const auto& p) { return data_at(h, 0, p, SegmentControl::None); },
                    true},
        StagingCase{"FillingTheWindow", 4000, [](auto& h, const auto& p) { return data_at(h, 0, p); }, true},
        StagingCase{"AfterDataAlreadyQueued", 1000,
                    [](auto& h, const auto& p) {
                        h.peer_data(test::pattern(2500));
                        return data_at(h, 0, p);
                    },
                    true},
        StagingCase{"OneByteBeyondTheWindow", 4001, [](auto& h, const auto& p) { return data_at(h, 0, p); }, false},
        StagingCase{"OutOfOrder", 1000, [](auto& h, const auto& p) { return data_at(h, 10, p); }, false},
        StagingCase{"OverlappingOldData", 1000,
                    [](auto& h, const auto& p) {
                        h.peer_data(test::pattern(100));
                        return data_at(h, -10, p);
                    },
                    false},
        StagingCase{"WhileDataIsHeldOutOfOrder", 1000,
                    [](auto& h, const auto& p) {
                        // The held range begins at 2,000 and does not touch the 1,000 bytes to be
                        // staged. Holding any range is enough for a refusal.
                        h.deliver(data_at(h, 2000, test::pattern(100)));
                        return data_at(h, 0, p);
                    },
                    false},
        StagingCase{"ZeroPayload", 0, [](auto& h, const auto& p) { return data_at(h, 0, p); }, false},
        StagingCase{"WithFin", 1000, [](auto& h, const auto& p) { return data_at(h, 0, p, SegmentControl::Fin); },
                    false},
        StagingCase{"WithRst", 1000, [](auto& h, const auto& p) { return data_at(h, 0, p, SegmentControl::Rst); },
                    false},
        StagingCase{"WithoutAck", 1000,
                    [](auto& h, const auto& p) {
                        TcpRepr tcp = data_at(h, 0, p);
                        tcp.ack_number.reset();
                        return tcp;
                    },
                    false},
        StagingCase{"AfterThePeersFin", 1000,
                    [](auto& h, const auto& p) {
                        h.deliver(data_at(h, 0, {}, SegmentControl::Fin));
                        // Counting the FIN puts the segment exactly at the next expected number,
                        // so it is refused because of the FIN and not for being out of order.
                        h.peer_next += 1;
                        return data_at(h, 0, p);
                    },
                    false}),
    [](const testing::TestParamInfo<StagingCase>& info) { return info.param.name; });

// Hostile segments against an ESTABLISHED socket, each handled as RFC 9293
// and the stack's rules say; afterwards nothing holds more than the fixed
// buffers, four holes and 32 SACK ranges.
struct HostileCase {
    std::string name;
    HarnessOptions options;
    std::function<void(TcpSocketHarness&)> script;
};

class HostileSegments : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileSegments, AreHandledWithinTheFixedLimits) {
    TcpSocketHarness h(GetParam().options);
    h.establish();
    GetParam().script(h);
    // A failed ASSERT inside a script returns only from the script, so these limits are checked in
    // any case.
    EXPECT_LE(h.socket.recv_queue(), h.socket.recv_capacity());
    EXPECT_LE(h.socket.send_queue(), h.socket.send_capacity());
    EXPECT_LE(h.socket.assembler().ranges(0).size(), Assembler::kMaxEntries);
    EXPECT_LE(h.socket.scoreboard().ranges().size(), SackScoreboard::kMaxRanges);
}

void overlapping_data(TcpSocketHarness& h) {
    const std::uint32_t start = h.peer_next;
    h.peer_data(test::pattern(1000));
    // Bytes 500 to 999 are already queued, so only the 500 after them are new and receive_next
    // ends at start + 1500.
    h.deliver(h.segment(SegmentControl::Psh, start + 500, h.local_next, 65535, test::pattern(1000, 500)));
    EXPECT_EQ(h.socket.receive_next().to_u32(), start + 1500);
    EXPECT_EQ(received(h), test::pattern(1500));
}

void duplicate_data(TcpSocketHarness& h) {
    const std::uint32_t start = h.peer_next;
    const Bytes data = test::pattern(1000);
    h.peer_data(data);
    // This sends the ACK owed for the first copy, so the answer below belongs to the duplicate
    // alone.
    h.poll_all();
    const std::optional<SentSegment> answer =
        h.deliver(h.segment(SegmentControl::Psh, start, h.local_next, 65535, data));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ack(), start + 1000);
    EXPECT_EQ(received(h), data);
}

void data_beyond_the_window(TcpSocketHarness& h) {
    // 4,000 bytes of window: a segment at 3,000 keeps its first 1,000 bytes.
    const std::uint32_t start = h.peer_next;
    const std::optional<SentSegment> sack =
        h.deliver(h.segment(SegmentControl::Psh, start + 3000, h.local_next, 65535, test::pattern(2000, 3000)));
    ASSERT_TRUE(sack);
    EXPECT_EQ(sack->ack(), start);
    EXPECT_EQ(sack->tcp.sack_ranges[0], (ip_wire::TcpSackRange{start + 3000, start + 4000}));
    // This segment starts exactly at the window's end and has nothing to keep. It is answered
    // although no time has passed, so the SACK reply before it did not use up the limit of one
    // answer per second.
    const std::optional<SentSegment> refused =
        h.deliver(h.segment(SegmentControl::Psh, start + 4000, h.local_next, 65535, test::pattern(10)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ack(), start);
    // The hole filled: everything up to the window's end is in order.
    h.deliver(h.segment(SegmentControl::Psh, start, h.local_next, 65535, test::pattern(3000)));
    EXPECT_EQ(received(h), test::pattern(4000));
}

void fifth_out_of_order_range(TcpSocketHarness& h) {
    // Our 100 bytes must be in flight, or the lost acknowledgement of the fifth segment could not
    // be observed.
    ASSERT_EQ(h.socket.send_slice(test::pattern(100)), 100u);
    ASSERT_TRUE(h.poll());
    const std::uint32_t start = h.peer_next;
    const std::uint32_t ours = h.local_next;
    for (std::uint32_t at : {1000u, 3000u, 5000u, 7000u}) {
        EXPECT_TRUE(h.deliver(h.segment(SegmentControl::Psh, start + at, ours, 65535, test::pattern(100, at))));
    }
    // A fifth range needs a fifth hole: the whole segment is dropped, its
    // acknowledgement of our 100 bytes too, without reply.
    const Bytes fifth_data = test::pattern(100, 9000);
    const TcpRepr fifth = h.segment(SegmentControl::Psh, start + 9000, ours + 100, 65535, fifth_data);
    EXPECT_FALSE(h.deliver(fifth));
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), ours);
    EXPECT_EQ(h.socket.assembler().ranges(0).size(), 4u);
    // Filling the first hole joins the first range; then the fifth fits.
    const std::optional<SentSegment> filled =
        h.deliver(h.segment(SegmentControl::Psh, start, ours, 65535, test::pattern(1000)));
    ASSERT_TRUE(filled);
    // The 1,000 new bytes join the 100 held at 1,000, which frees one of the four entries for the
    // fifth range.
    EXPECT_EQ(filled->ack(), start + 1100);
    EXPECT_TRUE(h.deliver(fifth));
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), ours + 100);
    // Only the joined 1,100 bytes can be read; the ranges from 3,000 on still wait behind their
    // holes.
    EXPECT_EQ(received(h), test::pattern(1100));
}

void zero_window_with_probes(TcpSocketHarness& h) {
    for (int i = 0; i < 4; ++i) {
        h.peer_data(test::pattern(1000, 1000 * static_cast<std::size_t>(i)));
        h.poll_all();
    }
    ASSERT_EQ(h.socket.recv_queue(), 4000u);
    // More data against the zero window is only acknowledged.
    const Bytes extra = test::pattern(100);
    const TcpRepr more = h.segment(SegmentControl::Psh, h.peer_next, h.local_next, 65535, extra);
    const std::optional<SentSegment> answer = h.deliver(more);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ack(), h.peer_next);
    EXPECT_EQ(answer->tcp.window_len, 0);
    EXPECT_EQ(h.socket.recv_queue(), 4000u);
    // Probes are answered, at most once a second.
    const TcpRepr probe = h.segment(SegmentControl::None, h.peer_next - 1, h.local_next);
    // The answer just given to the extra data used up this second, so the probe gets none until
    // the clock has moved on.
    EXPECT_FALSE(h.deliver(probe));
    h.advance(1s);
    const std::optional<SentSegment> probe_answer = h.deliver(probe);
    ASSERT_TRUE(probe_answer);
    EXPECT_EQ(probe_answer->tcp.window_len, 0);
    // An empty segment at RCV.NXT is acceptable against the zero window.
    EXPECT_FALSE(h.peer_ack(h.local_next));
    // Reading reopens the window and announces it.
    EXPECT_EQ(received(h), test::pattern(4000));
    const std::optional<SentSegment> update = h.poll();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->tcp.window_len, 4000);
}

void reset_in_window(TcpSocketHarness& h) {
    // Lying within the window is enough: the reset is 100 past the next expected number and has no
    // ACK, yet it ends the connection without a reply.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, h.peer_next + 100, std::nullopt)));
    EXPECT_EQ(h.socket.state(), TcpState::Closed);
    EXPECT_FALSE(h.socket.tuple());
    EXPECT_FALSE(h.poll());
}

void reset_outside_the_window(TcpSocketHarness& h) {
    // One reset lies beyond the window and one just before it. Unlike other unacceptable segments,
    // resets are dropped without an ACK.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, h.peer_next + 70'000, h.local_next)));
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Rst, h.peer_next - 1, h.local_next)));
    EXPECT_EQ(h.socket.state(), TcpState::Established);
    EXPECT_FALSE(h.poll());
}

void syn_in_and_outside_the_window(TcpSocketHarness& h) {
    const std::optional<SentSegment> challenge = h.deliver(h.segment(SegmentControl::Syn, h.peer_next, h.local_next));
    ASSERT_TRUE(challenge);
    EXPECT_TRUE(challenge->is(SegmentControl::None));
    EXPECT_EQ(challenge->ack(), h.peer_next);
    // The challenge ACK above counts against the same limit, so this SYN is answered only after a
    // second has passed.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Syn, h.peer_next + 70'000, h.local_next)));
    h.advance(1s);
    EXPECT_TRUE(h.deliver(h.segment(SegmentControl::Syn, h.peer_next + 70'000, h.local_next)));
    // Without ACK a SYN is dropped.
    h.advance(1s);
    // The second before this has passed, so the limit would allow an answer. The silence is due to
    // the missing ACK.
    EXPECT_FALSE(h.deliver(h.segment(SegmentControl::Syn, h.peer_next, std::nullopt)));
    EXPECT_EQ(h.socket.state(), TcpState::Established);
    EXPECT_EQ(h.socket.receive_next().to_u32(), h.peer_next);
}

void ack_of_data_never_sent(TcpSocketHarness& h) {
    ASSERT_EQ(h.socket.send_slice(test::pattern(100)), 100u);
    ASSERT_TRUE(h.poll());
    // Only 100 bytes were sent, so an acknowledgement of 5,000 is impossible. The segment is
    // answered but not used: its 50 bytes are not queued and our data stays unacknowledged.
    const std::optional<SentSegment> challenge =
        h.deliver(h.segment(SegmentControl::Psh, h.peer_next, h.local_next + 5000, 65535, test::pattern(50)));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->ack(), h.peer_next);
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), h.local_next);
    EXPECT_EQ(h.socket.recv_queue(), 0u);
}

void sack_flood(TcpSocketHarness& h) {
    ASSERT_EQ(h.socket.send_slice(test::pattern(5000)), 5000u);
    h.poll_all();
    const std::uint32_t l = h.local_next;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Ranges 10 bytes long, 100 apart, plus blocks beyond anything sent.
        h.peer_ack(l, 65535,
                   {{l + 4000 - 100 * i, l + 4010 - 100 * i}, {l + 9000 + i, l + 9100 + i}, {l + 4990, l + 6000}});
    }
    // Forty ranges were offered and 32 are kept. SACK blocks alone do not move
    // send_unacknowledged.
    EXPECT_EQ(h.socket.scoreboard().ranges().size(), SackScoreboard::kMaxRanges);
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), l);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileSegments,
    testing::Values(HostileCase{"overlapping_data", {}, overlapping_data},
                    HostileCase{"duplicate_data", {}, duplicate_data},
                    HostileCase{"data_beyond_the_window", {.rx_buffer = 4000}, data_beyond_the_window},
                    HostileCase{"fifth_out_of_order_range", {}, fifth_out_of_order_range},
                    HostileCase{"zero_window_with_probes", {.rx_buffer = 4000}, zero_window_with_probes},
                    HostileCase{"reset_in_window", {}, reset_in_window},
                    HostileCase{"reset_outside_the_window", {}, reset_outside_the_window},
                    HostileCase{"syn_in_and_outside_the_window", {}, syn_in_and_outside_the_window},
                    HostileCase{"ack_of_data_never_sent", {}, ack_of_data_never_sent},
                    HostileCase{"sack_flood", {}, sack_flood}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
