// The rule that keeps a segmentation-offload batch of equal-sized datagrams:
// at its boundaries, when a datagram of a batch is padded to the segment
// size and when it ends the batch.
#include "quic/transmit/transmit_plan.hpp"

#include <gtest/gtest.h>

namespace korvane::quic {
namespace {

// A plan of 1200-byte segments with its second datagram open at `start`,
// holding a packet with a 16-byte tag.
TransmitPlan second_datagram_open(std::size_t start, std::size_t capacity) {
    TransmitPlan plan;
    plan.num_datagrams = 2;
    plan.datagram_start = start;
    plan.buf_capacity = capacity;
    plan.segment_size = 1200;
    PacketBuilder builder;
    builder.datagram_start = start;
    builder.header.start = start;
    builder.tag_len = 16;
    plan.builder = builder;
    return plan;
}

TEST(TransmitPlan, BatchDatagramsArePaddedWithinTheAllowanceOrEndTheBatch) {
    struct Case {
        const char* name;
        std::size_t buf_size;  // the buffer's length: 1200 and what the packet holds
        std::size_t capacity;
        bool pad_to_mtu;
        std::optional<std::size_t> cut;
    };
    // The second datagram starts at 1200; with its tag it must reach 1200
    // bytes, and may lack at most 16 of them.
    const Case cases[] = {
        {"full datagram", 1200 + 1184, 2400, false, std::nullopt},
        {"short by the allowance", 1200 + 1168, 2400, false, std::nullopt},
        {"short by one more", 1200 + 1167, 2400, false, 17},
        {"padding to the MTU pads any shortfall", 1200 + 100, 2400, true, std::nullopt},
        {"segment overruns the buffer", 1200 + 1184, 2399, false, 0},
        {"overrun ends the batch even when padding to the MTU", 1200 + 100, 2399, true, 1084},
    };
    for (const Case& c : cases) {
        TransmitPlan plan = second_datagram_open(1200, c.capacity);
        plan.pad_to_mtu = c.pad_to_mtu;
        EXPECT_EQ(plan.batch_cut(c.buf_size), c.cut) << c.name;
    }
}

}  // namespace
}  // namespace korvane::quic
