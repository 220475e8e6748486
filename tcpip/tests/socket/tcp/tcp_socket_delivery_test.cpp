// The socket's delivery accounting as a connection runs: what its group
// counts for sends, acknowledgements, D-SACK reports and both kinds of
// retransmission; a stale group latched while the connection carries on;
// the bytes of an ended connection released at the next send; and leaving
// the group.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using namespace delivery;
using test::TcpSocketHarness;

// Compares two views of the same bytes, the socket's own delivery records and the counters of the
// group it belongs to, and checks the error latched in the shared context h.cx. Sending raises the
// outstanding bytes and an acknowledgement turns them into delivered ones, while retransmissions
// have counters of their own. Bytes of an aborted connection stay on the group's books until a
// later send or a detach gives them back. A group with outstanding bytes and demand refuses
// removal, so its socket must be detached first.
TEST(TcpSocketDelivery, TheGroupCountsWhatTheConnectionSendsAndHasAcknowledged) {
    TcpSocketHarness h;
    h.establish();
    // local_next does not move as data is sent, so l stays the number of the first payload byte
    // throughout.
    const std::uint32_t l = h.local_next;
    ASSERT_EQ(h.socket.send_slice(test::pattern(2000)), 2000u);
    EXPECT_EQ(h.poll_all().size(), 2u);
    EXPECT_EQ(h.group_state().counters.original_outstanding_bytes, 2000u);
    EXPECT_EQ(h.socket.delivery().outstanding_bytes(), 2000u);
    // Both segments share one record.
    EXPECT_EQ(h.socket.delivery().record_count(), 1u);

    // A partial ACK with a D-SACK block for bytes it covers.
    h.advance(30ms);
    h.peer_ack(l + 1000, 65535, {{l + 200, l + 300}});
    {
        const DeliveryCounters& c = h.group_state().counters;
        EXPECT_EQ(c.delivered_bytes, 1000u);
        EXPECT_EQ(c.original_outstanding_bytes, 1000u);
        EXPECT_EQ(c.dsack_reports, 1u);
        EXPECT_EQ(c.dsack_reported_bytes, 100u);
        // The data was sent at 0 ms and acknowledged after the 30 ms advance, which gives 30,000
        // µs.
        EXPECT_EQ(c.propagation_rtt_micros, 30'000u);
        // The record covering 2,000 bytes is not split or dropped when half of it is acknowledged;
        // it is only marked.
        ASSERT_EQ(h.socket.delivery().record_count(), 1u);
        EXPECT_TRUE(h.socket.delivery().records().front().partly_acknowledged);
        EXPECT_TRUE(h.group_state().filling);
    }

    // Three duplicate ACKs and a fast retransmission: filling ends.
    for (int i = 0; i < 3; ++i) {
        h.peer_ack(l + 1000);
    }
    EXPECT_EQ(h.poll_all().size(), 1u);
    {
        const DeliveryCounters& c = h.group_state().counters;
        EXPECT_EQ(c.fast_retransmit_transitions, 1u);
        EXPECT_EQ(c.fast_retransmitted_payload_bytes, 1000u);
        EXPECT_EQ(c.retransmitted_payload_bytes, 1000u);
        // The retransmitted 1,000 bytes are the ones already outstanding, so this count must not
        // rise to 2,000.
        EXPECT_EQ(c.original_outstanding_bytes, 1000u);
        EXPECT_FALSE(h.group_state().filling);
        EXPECT_TRUE(h.socket.delivery().records().front().retransmitted);
    }

    // Then the timer expires and fires 5 ms late.
    h.advance(200ms);
    // No poll runs between the two advances, so the timer due at 200 ms is served at 205 ms. The
    // selected timeout stays 200,000 µs and the lateness of 5,000 µs is recorded separately.
    h.advance(5ms);
    EXPECT_EQ(h.poll_all().size(), 1u);
    {
        const DeliveryCounters& c = h.group_state().counters;
        EXPECT_EQ(c.timeout_retransmit_transitions, 1u);
        EXPECT_EQ(c.timeout_selected_rto_last_micros, 200'000u);
        EXPECT_EQ(c.timeout_selected_rto_min_micros, 200'000u);
        EXPECT_EQ(c.timeout_selected_rto_max_micros, 200'000u);
        EXPECT_EQ(c.timeout_dispatch_overdue_max_micros, 5'000u);
        EXPECT_EQ(c.timeout_retransmitted_payload_bytes, 1000u);
        // 1,000 bytes from the fast retransmission plus 1,000 from the timeout.
        EXPECT_EQ(c.retransmitted_payload_bytes, 2000u);
    }

    // All acknowledged; a keep-alive later changes nothing.
    h.peer_ack(l + 2000);
    h.advance(28s);
    EXPECT_EQ(h.poll_all().size(), 1u);
    const DeliveryCounters& c = h.group_state().counters;
    EXPECT_EQ(c.delivered_bytes, 2000u);
    EXPECT_EQ(c.original_outstanding_bytes, 0u);
    EXPECT_EQ(h.socket.delivery().outstanding_bytes(), 0u);
    EXPECT_EQ(h.socket.delivery().record_count(), 0u);
}

TEST(TcpSocketDelivery, AStaleGroupIsLatchedAndTheConnectionCarriesOn) {
    TcpSocketHarness h;
    h.establish();
    h.expect_delivery_errors();
    // Removal succeeds because nothing is outstanding and there is no demand. The socket keeps its
    // handle, which now refers to a group that is gone.
    ASSERT_TRUE(h.cx.delivery.remove_group(*h.group));
    ASSERT_EQ(h.socket.send_slice(test::pattern(100)), 100u);
    ASSERT_TRUE(h.poll());
    EXPECT_EQ(h.cx.delivery_error(), TcpDeliveryError::StaleGroup);
    h.peer_ack(h.local_next + 100);
    // The acknowledgement is processed as usual, so failed accounting does not hold up the stream.
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), h.local_next + 100);
    EXPECT_EQ(fmt::format("TCP delivery accounting failed: {}", *h.cx.delivery_error()),
              "TCP delivery accounting failed: StaleGroup");
}

TEST(TcpSocketDelivery, AnEndedConnectionsBytesAreReleasedAtTheNextSend) {
    TcpSocketHarness h;
    h.establish();
    ASSERT_EQ(h.socket.send_slice(test::pattern(3000)), 3000u);
    EXPECT_EQ(h.poll_all().size(), 3u);
    h.socket.abort_connection();
    EXPECT_EQ(h.poll_all().size(), 1u);  // RST|ACK
    ASSERT_TRUE(h.socket.listen_for(ip_wire::IpListenEndpoint{h.local().address, h.local().port},
                                    ip_wire::IpListenEndpoint{h.peer().address, h.peer().port}));
    // listen_for is given no context and cannot reach the group. It therefore moves the 3,000
    // bytes from outstanding to bytes_to_release, and the group goes on counting them for now.
    EXPECT_EQ(h.socket.delivery().bytes_to_release(), 3000u);
    EXPECT_EQ(h.socket.delivery().outstanding_bytes(), 0u);
    EXPECT_EQ(h.group_state().counters.original_outstanding_bytes, 3000u);

    // The next connection's SYN|ACK releases them.
    h.establish(test::PeerSyn{.seq = 5'000'000});
    EXPECT_EQ(h.socket.delivery().bytes_to_release(), 0u);
    EXPECT_EQ(h.group_state().counters.original_outstanding_bytes, 0u);
    // The bytes were released, not acknowledged, so they must not appear as delivered.
    EXPECT_EQ(h.group_state().counters.delivered_bytes, 0u);
}

TEST(TcpSocketDelivery, LeavingTheGroupReleasesBytesAndDemand) {
    TcpSocketHarness h;
    h.establish();
    ASSERT_EQ(h.socket.send_slice(test::pattern(3000)), 3000u);
    ASSERT_TRUE(h.poll());
    // 1,000 of 3,000 bytes sent: the socket has demand.
    EXPECT_TRUE(h.socket.delivery().has_demand());
    EXPECT_EQ(h.group_state().demand_count, 1u);
    EXPECT_EQ(h.cx.delivery.remove_group(*h.group), std::unexpected(TcpDeliveryError::Accounting));

    ASSERT_TRUE(h.socket.delivery().detach_socket(h.cx.delivery));
    EXPECT_EQ(h.group_state().counters.original_outstanding_bytes, 0u);
    EXPECT_EQ(h.group_state().demand_count, 0u);
    EXPECT_EQ(h.group_state().demand_epoch, 1u);
    EXPECT_FALSE(h.socket.delivery().handle());
    EXPECT_TRUE(h.cx.delivery.remove_group(*h.group));
    // A detached socket accounts nothing.
    EXPECT_EQ(h.poll_all().size(), 2u);
    EXPECT_EQ(h.cx.delivery_error(), std::nullopt);
}

TEST(TcpSocketDelivery, TheDriversPassReportsRtoAndMssAndSetsDemand) {
    TcpSocketHarness h;
    h.establish();
    const auto report = h.socket.refresh_demand(h.cx, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rto, h.socket.rto());
    EXPECT_EQ(report->effective_mss, 1000u);
    // Nothing is queued, so the demand comes from the flag passed in alone.
    EXPECT_TRUE(h.socket.delivery().has_demand());
    ASSERT_TRUE(h.socket.refresh_demand(h.cx, false));
    EXPECT_FALSE(h.socket.delivery().has_demand());
    EXPECT_EQ(h.group_state().demand_epoch, 1u);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
