// One group's data over a simulated bottleneck: a link of fixed rate and
// fixed delay, driven by the test's clock, carries the stack's segments to
// a client that acknowledges each at once. The socket driver's part is
// played here: each pass grants the sockets data up to the group's target.
// The model must find the link: a bandwidth estimate within 5 % of the
// rate, the link delay as its minimum RTT, a target where its formula puts
// it once filling ends, and a minimum-RTT probe about every 5 s.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/peer_connections.hpp"
#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using stack_time::StackDuration;
using stack_time::StackInstant;
using test::PeerConnections;
using test::StackSegment;

// Payload leaves at `rate` bytes per second (a packet that finds the link
// idle leaves at once) and arrives `delay` later.
class Link {
public:
    Link(std::uint64_t rate, StackDuration delay) : rate_(rate), delay_(delay) {}

    void send(StackInstant now, const StackSegment& segment) {
        const StackInstant leaves = std::max(now, free_at_);
        const std::uint64_t bytes = segment.payload_len;
        free_at_ = leaves + StackDuration(static_cast<std::int64_t>(bytes * 1'000'000 / rate_));
        queue_.push_back({leaves + delay_, segment});
    }
    std::optional<StackInstant> next_arrival() const {
        return queue_.empty() ? std::nullopt : std::optional(queue_.front().arrives);
    }
    std::vector<StackSegment> arrived(StackInstant now) {
        std::vector<StackSegment> out;
        while (!queue_.empty() && queue_.front().arrives <= now) {
            out.push_back(queue_.front().segment);
            queue_.pop_front();
        }
        return out;
    }

private:
    struct InFlight {
        StackInstant arrives;
        StackSegment segment;
    };
    std::uint64_t rate_;
    StackDuration delay_;
    StackInstant free_at_{};
    std::deque<InFlight> queue_;
};

TEST(DeliveryBottleneck, TheModelFindsTheLink) {
    constexpr std::uint64_t kRate = 2'000'000;
    constexpr StackDuration kDelay = 40ms;
    constexpr std::uint64_t kBdp = 80'000;
    PeerConnections peer(7, 1 << 20, 2);
    Link link(kRate, kDelay);
    PeerConnections::Connection connection = peer.open(50'000);
    const std::uint32_t client_ack_start = connection.iss + 1;
    std::uint32_t received = client_ack_start;
    const test::Bytes chunk = test::pattern(65'536);

    std::vector<StackInstant> probes;
    std::optional<StackInstant> settled_since;
    std::size_t settled_checks = 0;
    GroupSnapshot snapshot = peer.pass(true);
    const StackInstant end = peer.now + 17s;
    StackInstant next_check = peer.now;
    // Ends in steady phase, a second after the last probe.
    while (peer.now < end || !settled_since || peer.now - *settled_since < 1s) {
        // The client acknowledges what arrived, in order.
        for (const StackSegment& segment : link.arrived(peer.now)) {
            const std::uint32_t seq = segment.tcp.seq_number.to_u32();
            if (segment.payload_len > 0 && seq == received) {
                received += static_cast<std::uint32_t>(segment.payload_len);
                peer.push(peer.segment(connection, SegmentControl::None, connection.client_next, received, 65'535));
            }
        }
        // Grants within the target.
        TcpSocket& s = peer.socket(connection);
        while (s.send_queue() < snapshot.counters.target_bytes) {
            const std::size_t want =
                std::min<std::size_t>(snapshot.counters.target_bytes - s.send_queue(), chunk.size());
            const auto taken = s.send_slice(std::span(chunk).first(want));
            if (!taken || *taken == 0) {
                break;
            }
        }
        for (const StackSegment& segment : peer.poll()) {
            link.send(peer.now, segment);
        }
        const ModelPhase before = snapshot.phase;
        snapshot = peer.pass(true);
        ASSERT_EQ(peer.cx().delivery_error(), std::nullopt);
        if (before == ModelPhase::Steady && snapshot.phase != ModelPhase::Steady) {
            probes.push_back(peer.now);
            settled_since.reset();
        } else if (snapshot.phase == ModelPhase::Steady && !peer.group_state().filling && !settled_since) {
            settled_since = peer.now;
        }
        // Once settled, the estimate stays within 5 % of the link.
        if (settled_since && peer.now - *settled_since >= 1s && peer.now >= next_check) {
            EXPECT_NEAR(static_cast<double>(snapshot.counters.bytes_per_second), static_cast<double>(kRate),
                        kRate * 0.05);
            ++settled_checks;
            next_check = peer.now + 100ms;
        }

        StackInstant next = peer.now + 1ms;
        if (const auto arrival = link.next_arrival(); arrival && *arrival < next) {
            next = std::max(*arrival, peer.now + 1us);
        }
        peer.now = next;
    }
    EXPECT_GT(settled_checks, 100u);

    const DeliveryGroup& group = peer.group_state();
    EXPECT_FALSE(group.filling);
    EXPECT_EQ(group.counters.retransmitted_payload_bytes, 0u);
    EXPECT_NEAR(static_cast<double>(group.counters.bytes_per_second), static_cast<double>(kRate), kRate * 0.05);
    EXPECT_EQ(group.counters.propagation_rtt_micros, static_cast<std::uint64_t>(kDelay.count()));

    // BDP + 49,152 + an aggregation allowance of at most 30 ms at the rate
    // and at most the BDP.
    const double low = kBdp * 0.95 + 49'152;
    const double high = kBdp * 1.05 + 49'152 + std::min(kRate * 0.03, kBdp * 1.0) * 1.05;
    EXPECT_GE(static_cast<double>(snapshot.counters.target_bytes), std::max(low, 98'304.0));
    EXPECT_LE(static_cast<double>(snapshot.counters.target_bytes), high);

    ASSERT_GE(probes.size(), 3u);
    for (std::size_t i = 1; i < probes.size(); ++i) {
        const StackDuration gap = probes[i] - probes[i - 1];
        EXPECT_GE(gap, 5s) << i;
        EXPECT_LE(gap, 6s) << i;
    }
    EXPECT_GT(received - client_ack_start, kRate * 15);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
