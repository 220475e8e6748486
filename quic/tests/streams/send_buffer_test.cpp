// Stream send buffer: the frame range rules and acknowledgement at the
// front.
#include "quic/streams/send_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace korvane::quic::streams {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(StreamSendBuffer, FrameRangeTable) {
    StreamSendBuffer b;
    b.write(bytes(100));
    // Offset 0 costs no room; 100 bytes in 200 of room need a length.
    EXPECT_EQ(b.poll_transmit(200), (StreamRange{0, 100, true}));
    EXPECT_FALSE(b.has_unsent());
    b.write(bytes(50));
    // Offset 100 costs 2 bytes of room; exactly filling the room: no length.
    EXPECT_EQ(b.poll_transmit(52), (StreamRange{100, 150, false}));
    b.write(bytes(50));
    // Too little room for everything: a partial frame without length.
    EXPECT_EQ(b.poll_transmit(12), (StreamRange{150, 160, false}));
    EXPECT_EQ(b.unsent(), 160u);
}

TEST(StreamSendBuffer, RetransmissionsComeFirstAndSplit) {
    StreamSendBuffer b;
    b.write(bytes(1000));
    EXPECT_EQ(b.poll_transmit(2000).end, 1000u);
    b.retransmit(100, 400);
    b.retransmit(600, 700);
    // 300 bytes of range in 102 of room: [100, 200), the tail stays.
    EXPECT_EQ(b.poll_transmit(102), (StreamRange{100, 200, false}));
    EXPECT_EQ(b.poll_transmit(1000), (StreamRange{200, 400, true}));
    EXPECT_EQ(b.poll_transmit(1000), (StreamRange{600, 700, true}));
    EXPECT_FALSE(b.has_unsent());
}

TEST(StreamSendBuffer, ZeroRttReplayResendsWithoutStraddling) {
    StreamSendBuffer b;
    b.write(bytes(300));
    EXPECT_EQ(b.poll_transmit(1000).end, 300u);
    b.write(bytes(100));
    b.rewind_for_zero_rtt();
    EXPECT_EQ(b.max_sent(), 300u);
    EXPECT_EQ(b.poll_transmit(1000), (StreamRange{0, 300, true}));
    EXPECT_EQ(b.poll_transmit(1000), (StreamRange{300, 400, true}));
}

TEST(StreamSendBuffer, AcknowledgementFreesOnlyFromTheFront) {
    StreamSendBuffer b;
    b.write(bytes(10, 0));
    b.write(bytes(10, 10));
    b.write(bytes(10, 20));
    b.ack(10, 20);
    EXPECT_EQ(b.unacked_len(), 30u);
    EXPECT_EQ(b.segment_count(), 3u);
    b.ack(0, 10);
    EXPECT_EQ(b.unacked_len(), 10u);
    EXPECT_EQ(b.segment_count(), 1u);
    // A partial acknowledgement advances within a segment.
    b.ack(20, 25);
    EXPECT_EQ(b.unacked_len(), 5u);
    std::vector<std::uint8_t> out;
    b.copy_range(25, 30, out);
    EXPECT_EQ(out, bytes(5, 25));
    // Duplicates and old ranges change nothing.
    b.ack(0, 25);
    EXPECT_EQ(b.unacked_len(), 5u);
    b.ack(25, 30);
    EXPECT_TRUE(b.fully_acknowledged());
    EXPECT_EQ(b.segment_count(), 0u);
}

// Each acknowledgement reports the bytes it acknowledged for the first time,
// whether it lands at the front with nothing beyond it or behind a gap.
TEST(StreamSendBuffer, AcknowledgementCountsOnlyNewBytes) {
    struct Case {
        std::uint64_t start, end, fresh, unacked_after;
    };
    const Case cases[] = {
        {0, 10, 10, 20},  // at the front
        {5, 15, 5, 15},   // overlapping the acknowledged front
        {20, 25, 5, 15},  // behind a gap: kept until the gap closes
        {15, 22, 5, 5},   // closes the gap, overlapping what was kept
        {0, 30, 5, 0},    // all of it, only the tail new
        {0, 30, 0, 0},    // again: nothing new
    };
    StreamSendBuffer b;
    b.write(bytes(10, 0));
    b.write(bytes(10, 10));
    b.write(bytes(10, 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
        EXPECT_EQ(b.ack(c.start, c.end), c.fresh);
        EXPECT_EQ(b.unacked_len(), c.unacked_after);
    }
    EXPECT_EQ(b.segment_count(), 0u);
}

TEST(StreamSendBuffer, ResetForReuseLeavesNothingOfTheLastStream) {
    // Sent, partly acknowledged beyond a gap, some to be sent again.
    StreamSendBuffer b;
    b.write(bytes(300, 1));
    b.write(bytes(200, 2));
    EXPECT_EQ(b.poll_transmit(1000).end, 500u);
    EXPECT_EQ(b.ack(100, 200), 100u);
    b.retransmit(0, 100);
    ASSERT_TRUE(b.reset_for_reuse());
    EXPECT_EQ(b.offset(), 0u);
    EXPECT_EQ(b.unsent(), 0u);
    EXPECT_EQ(b.max_sent(), 0u);
    EXPECT_TRUE(b.fully_acknowledged());
    EXPECT_FALSE(b.has_unsent());
    EXPECT_FALSE(b.has_retransmits());
    EXPECT_EQ(b.segment_count(), 0u);
    // The next stream's bytes from offset 0, and only those.
    const std::vector<std::uint8_t> next = bytes(40, 9);
    b.write(next);
    EXPECT_EQ(b.poll_transmit(1000), (StreamRange{0, 40, true}));
    std::vector<std::uint8_t> out;
    b.copy_range(0, 40, out);
    EXPECT_EQ(out, next);
    EXPECT_EQ(b.ack(0, 40), 40u);
    EXPECT_TRUE(b.fully_acknowledged());

    // A stream sent and acknowledged whole: the next one, written into the
    // storage the last left behind, reads back as its own bytes, whether
    // shorter or longer than the last.
    StreamSendBuffer drained;
    drained.write(bytes(1'200, 4));
    drained.poll_transmit(2'000);
    EXPECT_EQ(drained.ack(0, 1'200), 1'200u);
    for (const std::size_t size : {std::size_t{900}, std::size_t{1'500}, std::size_t{10'000}}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(drained.reset_for_reuse());
        const std::vector<std::uint8_t> written = bytes(size, static_cast<std::uint8_t>(size));
        drained.write(written);
        EXPECT_EQ(drained.poll_transmit(20'000), (StreamRange{0, size, true}));
        std::vector<std::uint8_t> read;
        drained.copy_range(0, size, read);
        EXPECT_EQ(read, written);
        EXPECT_EQ(drained.ack(0, size), size);
    }

    // A ring grown by many small writes is not worth keeping.
    StreamSendBuffer many;
    for (int i = 0; i < 40; ++i)
        many.write(bytes(1));
    EXPECT_FALSE(many.reset_for_reuse());
    EXPECT_EQ(many.offset(), 40u) << "a buffer not kept is left as it was";
}

TEST(StreamSendBuffer, CopyRangeSpansSegments) {
    StreamSendBuffer b;
    b.write(bytes(7, 0));
    b.write(bytes(7, 7));
    b.write(bytes(7, 14));
    std::vector<std::uint8_t> out;
    b.copy_range(5, 16, out);
    EXPECT_EQ(out, bytes(11, 5));
}

// Writes of changing sizes while the oldest ones are acknowledged: the
// storage of acknowledged segments is used again, and every range still
// reads back as written.
TEST(StreamSendBuffer, SegmentsReusedAfterAcknowledgementReadBackAsWritten) {
    StreamSendBuffer b;
    std::uint64_t written = 0;
    std::uint64_t acked = 0;
    for (std::size_t round = 0; round < 200; ++round) {
        const std::size_t size = 1 + (round * 37) % 300;
        b.write(bytes(size, static_cast<std::uint8_t>(written)));
        written += size;
        if (round % 3 != 0) {
            const std::uint64_t to = acked + (written - acked) / 2;
            b.ack(acked, to);
            acked = to;
        }
        EXPECT_EQ(b.unacked_len(), written - acked);
        std::vector<std::uint8_t> out;
        b.copy_range(acked, written, out);
        ASSERT_EQ(out, bytes(written - acked, static_cast<std::uint8_t>(acked))) << "round " << round;
    }
    b.ack(acked, written);
    EXPECT_TRUE(b.fully_acknowledged());
    EXPECT_EQ(b.segment_count(), 0u);
    b.write(bytes(10, 3));
    std::vector<std::uint8_t> out;
    b.copy_range(written, written + 10, out);
    EXPECT_EQ(out, bytes(10, 3));
}

// Copies in frame order start where the previous one ended; a copy from
// further back (a retransmission), one after acknowledgements dropped the
// segment the last copy ended in, and one after the buffer emptied and
// filled again all read the same bytes as from the front.
TEST(StreamSendBuffer, CopiesInAnyOrderReadBackAsWritten) {
    StreamSendBuffer b;
    std::uint64_t written = 0;
    std::uint64_t acked = 0;
    std::uint64_t next = 0;
    for (std::size_t round = 0; round < 400; ++round) {
        const std::size_t size = 1 + (round * 53) % 700;
        b.write(bytes(size, static_cast<std::uint8_t>(written)));
        written += size;
        const auto check = [&](std::uint64_t from, std::uint64_t to) {
            std::vector<std::uint8_t> out;
            b.copy_range(from, to, out);
            ASSERT_EQ(out, bytes(to - from, static_cast<std::uint8_t>(from)))
                << "round " << round << " [" << from << ", " << to << ")";
        };
        // Frame-sized pieces in order, as packets take them.
        while (next < written) {
            const std::uint64_t to = std::min<std::uint64_t>(written, next + 1 + (next * 7) % 500);
            check(next, to);
            next = to;
        }
        if (round % 5 == 1 && written - acked > 2) {
            check(acked + 1, acked + (written - acked) / 2);  // a resend from behind
        }
        if (round % 4 == 3) {
            const std::uint64_t to = round % 16 == 15 ? written : acked + (written - acked) * 3 / 4;
            b.ack(acked, to);
            acked = to;
            if (acked < written) check(acked, written);
        }
    }
}

// Shared writes among copied ones: a shared segment is read from the
// writer's own bytes (no copy), every range reads back in order, and the
// buffer lets go of the shared bytes once they are acknowledged.
TEST(StreamSendBuffer, SharedWritesAreKeptWithoutACopyUntilAcknowledged) {
    const auto owner = std::make_shared<const std::vector<std::uint8_t>>(bytes(256, 10));
    StreamSendBuffer b;
    b.write(bytes(10, 0));
    b.write_shared(SharedBytes::view(owner, 0, 100));
    b.write(bytes(20, 110));
    b.write_shared(SharedBytes::view(owner, 120, 50));
    b.write_shared(SharedBytes{});
    EXPECT_EQ(b.offset(), 180u);
    EXPECT_EQ(b.segment_count(), 4u);
    EXPECT_EQ(owner.use_count(), 3);

    std::vector<std::uint8_t> out;
    b.copy_range(0, 180, out);
    std::vector<std::uint8_t> expected = bytes(130, 0);
    const auto tail = bytes(50, 130);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, expected);

    b.ack(50, 110);  // the first shared segment, past its front
    EXPECT_EQ(owner.use_count(), 3);
    b.ack(0, 50);
    EXPECT_EQ(owner.use_count(), 2);
    b.ack(110, 180);
    EXPECT_TRUE(b.fully_acknowledged());
    EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace korvane::quic::streams
