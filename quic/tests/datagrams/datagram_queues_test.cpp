/*
 * Drives DatagramQueues directly, without a connection. A received payload is first checked
 * against the limit, then older ones are evicted until it fits; an outgoing one waits in its queue
 * until it is written to a buffer or dropped for its size. Both directions keep a running byte
 * total, which the tests compare with the queue after each step. Payloads are filled with one
 * repeated byte, so the first byte tells which datagram is left. A CaptureTrace has to exist
 * before the calls whose events it collects.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/datagrams/datagram_queues.hpp"
#include "support/capture_trace.hpp"

namespace korvane::quic {
namespace {

constexpr std::uint64_t kDefaultLimit = 1'250'000;

SharedBytes bytes_of(std::size_t length, std::uint8_t fill = 0xab) {
    return SharedBytes::copy_of(std::vector<std::uint8_t>(length, fill));
}

TEST(DatagramReceive, SizeRulesUnderTheLimit) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t length;
        const char* error;  // null: accepted
    };
    // A datagram is accepted while its length plus 32 is within the limit: 1'250'000 - 32 =
    // 1'249'968 passes and one byte more fails. With a limit of 31 even an empty datagram is too
    // large, and with 32 it fits exactly. Without a limit, an empty one is refused too.
    const Case cases[] = {
        {std::nullopt, 1, "unexpected DATAGRAM frame"},
        {std::nullopt, 0, "unexpected DATAGRAM frame"},
        {kDefaultLimit, 1'249'968, nullptr},
        {kDefaultLimit, 1'249'969, "oversized datagram"},
        {kDefaultLimit, 0, nullptr},
        {31, 0, "oversized datagram"},
        {32, 0, nullptr},
    };
    for (const Case& c : cases) {
        DatagramQueues q;
        const auto result = q.receive_datagram(bytes_of(c.length), c.limit);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.has_value()) << c.length;
            EXPECT_TRUE(*result);
            // The total holds payload bytes only; the 32-byte charge is added when room is worked
            // out.
            EXPECT_EQ(q.incoming_bytes(), c.length);
        } else {
            ASSERT_FALSE(result.has_value()) << c.length;
            EXPECT_EQ(result.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
            EXPECT_EQ(result.error().reason, c.error);
            EXPECT_TRUE(q.incoming().empty());
        }
    }
}

TEST(DatagramReceive, EvictsOldestChargingThirtyTwoBytesEach) {
    test::CaptureTrace trace;
    DatagramQueues q;
    // 100 datagrams of 68 bytes: charged 100 each, 10,000 in all.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(q.receive_datagram(bytes_of(68, static_cast<std::uint8_t>(i)), 10'000).has_value());
    }
    EXPECT_EQ(q.incoming().size(), 100u);
    EXPECT_EQ(q.incoming_bytes(), 6'800u);
    // Bytes alone (6,800 + 68) would fit; the per-datagram charge does not.
    const auto answer = q.receive_datagram(bytes_of(68, 0xee), 10'000);
    ASSERT_TRUE(answer.has_value());
    // True is answered only when the queue was empty on arrival, and here 100 datagrams were
    // waiting.
    EXPECT_FALSE(*answer);
    EXPECT_EQ(q.incoming().size(), 100u);
    EXPECT_EQ(q.incoming().front()[0], 1);  // the oldest went
    EXPECT_EQ(q.incoming().back()[0], 0xee);
    EXPECT_EQ(trace.messages(), std::vector<std::string>{"dropping stale datagram"});
    EXPECT_EQ(trace.events[0].level, TraceLevel::Debug);
    EXPECT_EQ(trace.events[0].target, kDatagramsTarget);
}

// The first datagram is charged 50 + 32 = 82 and the second 60 + 32 = 92, so both do not fit in
// 100 and the first is evicted. The answer is still false, because it reflects the queue before
// the eviction.
TEST(DatagramReceive, QueueEmptiedByEvictionAnswersFalse) {
    DatagramQueues q;
    ASSERT_TRUE(*q.receive_datagram(bytes_of(50), 100));
    const auto answer = q.receive_datagram(bytes_of(60), 100);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer);
    ASSERT_EQ(q.incoming().size(), 1u);
    EXPECT_EQ(q.incoming_bytes(), 60u);
}

TEST(DatagramSend, WritesWhileTheFrameFitsAndKeepsTheRestAtTheHead) {
    test::CaptureTrace trace;
    DatagramQueues q;
    q.queue_outgoing(bytes_of(10, 0x01));
    q.queue_outgoing(bytes_of(100, 0x02));
    // Five bytes are already in the buffer, so the maximum given to each write is a total buffer
    // length, not the room left for the frame.
    OutputBuffer out(5, 0);
    // 1 type byte + 1 length byte + 10 payload bytes: 17 in all; room 12.
    EXPECT_FALSE(q.write_next_datagram(out, 16));
    EXPECT_EQ(out.size(), 5u);
    EXPECT_TRUE(q.write_next_datagram(out, 17));
    ASSERT_EQ(out.size(), 17u);
    // 0x31 is the DATAGRAM frame type that carries an explicit length.
    EXPECT_EQ(out[5], 0x31);
    EXPECT_EQ(out[6], 10);
    EXPECT_EQ(out[7], 0x01);
    // The 100-byte datagram needs a 2-byte length: 103 bytes.
    EXPECT_FALSE(q.write_next_datagram(out, 17 + 102));
    ASSERT_EQ(q.outgoing().size(), 1u);
    EXPECT_EQ(q.outgoing().front()[0], 0x02);
    EXPECT_EQ(q.outgoing_bytes(), 100u);
    EXPECT_TRUE(q.write_next_datagram(out, 17 + 103));
    EXPECT_EQ(q.outgoing_bytes(), 0u);
    EXPECT_FALSE(q.write_next_datagram(out, 10'000));
    // One event for each frame written; the refused attempts and the call on the empty queue add
    // none.
    ASSERT_EQ(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[0].message, "DATAGRAM");
    EXPECT_EQ(trace.events[0].field("len"), "10");
}

TEST(DatagramSend, DropsDatagramsNotBelowTheNewMaximum) {
    test::CaptureTrace trace;
    DatagramQueues q;
    // The limit is exclusive: 1200 goes and 1199 stays. The survivors keep their order, and the
    // total falls to 1199 + 5 = 1204.
    for (const std::size_t length : {1199, 1200, 5, 1300}) {
        q.queue_outgoing(bytes_of(length));
    }
    q.drop_oversized_datagrams(1200);
    ASSERT_EQ(q.outgoing().size(), 2u);
    EXPECT_EQ(q.outgoing()[0].size(), 1199u);
    EXPECT_EQ(q.outgoing()[1].size(), 5u);
    EXPECT_EQ(q.outgoing_bytes(), 1204u);
    EXPECT_EQ(trace.messages(), (std::vector<std::string>{"dropping 1200 byte datagram violating 1200 byte limit",
                                                          "dropping 1300 byte datagram violating 1200 byte limit"}));
}

}  // namespace
}  // namespace korvane::quic
