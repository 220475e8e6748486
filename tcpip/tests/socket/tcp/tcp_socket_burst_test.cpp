// Bursts: `produce_burst` sends exactly the segments that single
// `produce_segment` calls at the same instant send, within the peer's
// window, the segment count and the byte bound, and keeps a refused segment
// for the next call.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using test::SentSegment;
using test::TcpSocketHarness;

using Seen = std::tuple<std::uint32_t, std::size_t, SegmentControl, std::uint32_t, std::uint16_t>;

// Seen on the wire: sequence, payload length, control, ACK and window.
std::vector<Seen> wire_of(const std::vector<SentSegment>& segments) {
    std::vector<Seen> out;
    for (const SentSegment& s : segments) {
        out.emplace_back(s.seq(), s.payload.size(), s.tcp.control, s.ack(), s.tcp.window_len);
    }
    return out;
}

// Everything the socket sends now: one call at a time, or in bursts (each
// burst's segment count is kept).
using Drain = std::function<std::vector<SentSegment>(TcpSocketHarness&)>;

std::vector<SentSegment> one_at_a_time(TcpSocketHarness& h) {
    return h.poll_all();
}

struct Case {
    std::string name;
    std::size_t queued;    // bytes the application hands over
    std::uint16_t window;  // the peer's window once established
    std::size_t limit;     // segments per burst
    std::size_t bytes;     // payload bound per burst
    std::size_t longest;   // the most segments one burst may send
    bool timeout;          // nothing is acknowledged; the RTO expires
};

// Establishes (peer MSS 1,000), queues, sends, lets the peer acknowledge
// the first 2,000 bytes with a SACK of the fourth segment, then sends
// again, or waits out the RTO and sends again.
std::vector<SentSegment> transcript(const Case& c, const Drain& drain) {
    TcpSocketHarness h;
    h.establish();
    const std::uint32_t start = h.local_next;
    h.peer_ack(start, c.window);
    EXPECT_EQ(h.socket.send_slice(test::pattern(c.queued)), c.queued);
    std::vector<SentSegment> all = drain(h);
    if (c.timeout) {
        h.advance(h.socket.rto() + 1ms);
    } else {
        h.peer_ack(start + 2000, c.window, {{start + 3000, start + 4000}});
    }
    for (SentSegment& s : drain(h)) {
        all.push_back(std::move(s));
    }
    return all;
}

TEST(TcpSocketBurst, ABurstSendsWhatSingleCallsSendWithinItsBounds) {
    const std::vector<Case> cases = {
        {"peer window", 20'000, 7'000, 64, 1 << 20, 7, false},
        {"segment limit", 12'000, 65'535, 3, 1 << 20, 3, false},
        {"byte bound", 12'000, 65'535, 64, 2'500, 4, false},
        {"retransmission after a timeout", 6'000, 65'535, 64, 1 << 20, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> sizes;
        const Drain bursts = [&](TcpSocketHarness& h) {
            std::vector<SentSegment> all;
            for (int i = 0; i < 1000; ++i) {
                TcpSocketHarness::BurstResult burst = h.burst(c.limit, c.bytes);
                EXPECT_FALSE(burst.exhausted);
                if (burst.segments.empty()) {
                    break;
                }
                sizes.push_back(burst.segments.size());
                // Only data follows the first segment of a burst.
                for (std::size_t k = 1; k < burst.segments.size(); ++k) {
                    EXPECT_FALSE(burst.segments[k].payload.empty());
                }
                for (SentSegment& s : burst.segments) {
                    all.push_back(std::move(s));
                }
            }
            return all;
        };
        const std::vector<SentSegment> single = transcript(c, one_at_a_time);
        const std::vector<SentSegment> burst = transcript(c, bursts);
        EXPECT_EQ(wire_of(burst), wire_of(single));
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), c.longest);
        EXPECT_LT(sizes.size(), single.size());
    }
}

TEST(TcpSocketBurst, ARefusedSegmentIsBuiltAgainByTheNextBurst) {
    TcpSocketHarness h;
    h.establish();
    const std::uint32_t start = h.local_next;
    ASSERT_EQ(h.socket.send_slice(test::pattern(3'000)), 3'000u);
    h.refuse_next_emission();
    const TcpSocketHarness::BurstResult refused = h.burst(64, 1 << 20);
    EXPECT_TRUE(refused.exhausted);
    EXPECT_TRUE(refused.segments.empty());
    const TcpSocketHarness::BurstResult sent = h.burst(64, 1 << 20);
    EXPECT_FALSE(sent.exhausted);
    ASSERT_EQ(sent.segments.size(), 3u);
    EXPECT_EQ(sent.segments[0].seq(), start);
    EXPECT_EQ(sent.segments[0].payload, test::pattern(1'000));
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
