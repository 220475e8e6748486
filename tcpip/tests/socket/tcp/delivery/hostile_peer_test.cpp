// A seeded hostile client against one peer's sockets through the interface:
// it acknowledges with random valid and invalid numbers, sends SACK and
// D-SACK blocks, duplicates and reorders its segments, changes its window,
// sends data, FINs and resets, while the application writes and closes and
// time jumps past retransmission timers. After every step no accounting
// error may be latched, the group's outstanding bytes must equal its
// sockets' and it may not have had more bytes delivered than the wire
// showed first sent.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/packets.hpp"
#include "support/peer_connections.hpp"
#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using namespace std::chrono_literals;
using ip_wire::SegmentControl;
using ip_wire::TcpRepr;
using ip_wire::TcpSackRange;
using test::PeerConnections;

class HostileClient {
public:
    explicit HostileClient(std::uint64_t seed) : rng_(seed), peer_(seed, 65'535, 8) {
        for (int i = 0; i < 4; ++i) {
            peer_.open(next_port_++);
        }
    }

    std::uint32_t pick(std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng_); }
    bool chance(std::uint32_t percent) { return pick(100) < percent; }
    std::uint32_t any() { return static_cast<std::uint32_t>(rng_()); }

    // A number in [from, to] in sequence space.
    std::uint32_t between(std::uint32_t from, std::uint32_t to) { return from + pick(to - from + 1); }

    std::uint32_t ack_number(const PeerConnections::Connection& c) {
        const std::uint32_t una = peer_.socket(c).send_unacknowledged().to_u32();
        switch (pick(8)) {
            case 0: return any();
            case 1: return c.highest + 1 + pick(100'000);  // never sent
            case 2: return una - pick(100'000);            // old
            default: return between(una, c.highest);
        }
    }

    std::uint16_t window() {
        switch (pick(6)) {
            case 0: return 0;
            case 1: return static_cast<std::uint16_t>(pick(16));
            case 2: return static_cast<std::uint16_t>(pick(65'536));
            default: return 65'535;
        }
    }

    void add_sack(TcpRepr& tcp, const PeerConnections::Connection& c, std::uint32_t ack) {
        const std::size_t blocks = pick(4);
        for (std::size_t i = 0; i < blocks; ++i) {
            TcpSackRange block;
            switch (pick(4)) {
                case 0: {  // D-SACK: below the ACK
                    const std::uint32_t left = ack - 1 - pick(5'000);
                    block = {left, left + 1 + pick(3'000)};
                    break;
                }
                case 1: block = {any(), any()}; break;
                default: {
                    const std::uint32_t left = between(ack, c.highest);
                    block = {left, between(left, c.highest)};
                }
            }
            tcp.sack_ranges[i] = block;
        }
    }

    void send(std::vector<std::uint8_t> packet) {
        if (chance(10)) {
            held_.push_back(packet);  // delivered later, out of order
            return;
        }
        if (chance(10)) {
            peer_.device.push(packet);  // and a duplicate
        }
        peer_.device.push(packet);
        last_ = std::move(packet);
    }

    void step() {
        PeerConnections::Connection& c = peer_.connections[pick(static_cast<std::uint32_t>(peer_.connections.size()))];
        TcpSocket& s = peer_.socket(c);
        const std::uint32_t rcv = s.receive_next().to_u32();
        switch (pick(20)) {
            case 0:
            case 1:
            case 2: {  // the application writes
                const test::Bytes data = test::pattern(pick(40'000));
                static_cast<void>(s.send_slice(data));
                break;
            }
            case 3: {  // data from the client
                TcpRepr tcp = peer_.segment(c, SegmentControl::Psh, chance(80) ? rcv : any(), ack_number(c), window());
                const test::Bytes data = test::pattern(1 + pick(1'000));
                tcp.payload = data;
                send(peer_.packet(tcp));
                break;
            }
            case 4:
                if (chance(30)) {
                    send(peer_.packet(peer_.segment(c, SegmentControl::Fin, rcv, ack_number(c), window())));
                }
                break;
            case 5:
                if (chance(15)) {
                    send(peer_.packet(peer_.segment(c, SegmentControl::Rst, chance(70) ? rcv : any(), std::nullopt)));
                }
                break;
            case 6:
                if (!held_.empty()) {
                    peer_.device.push(held_.front());
                    held_.pop_front();
                }
                break;
            case 7:
                if (!last_.empty()) {
                    peer_.device.push(last_);
                }
                break;
            case 8:
                if (chance(5)) {
                    s.begin_close();
                } else if (chance(2)) {
                    s.abort_connection();
                }
                break;
            case 9: peer_.now += std::chrono::milliseconds(200 + pick(3'000)); break;
            case 10: {  // duplicate ACKs
                const std::uint32_t una = s.send_unacknowledged().to_u32();
                for (std::uint32_t i = 0; i < 3 + pick(3); ++i) {
                    TcpRepr tcp = peer_.segment(c, SegmentControl::None, rcv, una, 65'535);
                    add_sack(tcp, c, una);
                    send(peer_.packet(tcp));
                }
                break;
            }
            default: {
                const std::uint32_t ack = ack_number(c);
                TcpRepr tcp = peer_.segment(c, SegmentControl::None, chance(90) ? rcv : any(), ack, window());
                add_sack(tcp, c, ack);
                send(peer_.packet(tcp));
            }
        }
        peer_.now += std::chrono::microseconds(pick(20'000));
        peer_.poll();
        peer_.pass(chance(50));
        while (peer_.connections.size() < 4) {
            peer_.open(next_port_++);
        }
    }

private:
    std::mt19937_64 rng_;

public:
    PeerConnections peer_;

private:
    std::uint16_t next_port_ = 40'000;
    std::deque<std::vector<std::uint8_t>> held_;
    std::vector<std::uint8_t> last_;
};

TEST(DeliveryHostilePeer, NoSequenceOfSegmentsBreaksTheAccounting) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        HostileClient client(seed);
        std::uint64_t delivered = 0;
        for (int step = 0; step < 3'000; ++step) {
            client.step();
            PeerConnections& peer = client.peer_;
            ASSERT_EQ(peer.cx().delivery_error(), std::nullopt) << "seed " << seed << " step " << step;
            const DeliveryCounters& c = peer.group_state().counters;
            ASSERT_EQ(c.original_outstanding_bytes, peer.sockets_outstanding()) << "seed " << seed << " step " << step;
            ASSERT_LE(c.delivered_bytes, peer.fresh_bytes_sent()) << "seed " << seed << " step " << step;
            ASSERT_GE(c.delivered_bytes, delivered);
            delivered = c.delivered_bytes;
        }
        // The run reached what it is meant to.
        const DeliveryCounters& c = client.peer_.group_state().counters;
        EXPECT_GT(c.delivered_bytes, 100'000u) << seed;
        EXPECT_GT(c.retransmitted_payload_bytes, 0u) << seed;
        EXPECT_GT(c.dsack_reports, 0u) << seed;
        EXPECT_GT(c.timeout_retransmit_transitions, 0u) << seed;
    }
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
