// The calls the socket makes into its delivery membership: where each
// hook runs and with what, and how a refused hook is latched while the
// connection carries on.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using namespace delivery;
using test::TcpSocketHarness;

SeqNumber seq(std::uint32_t value) {
    return SeqNumber::from_u32(value);
}

std::vector<DeliveryCall> take_calls(TcpSocketHarness& h) {
    std::vector<DeliveryCall> calls = h.socket.delivery().recorded_calls();
    h.socket.delivery().clear_recorded_calls();
    return calls;
}

TEST(TcpSocketDelivery, HooksRunWhereTheConnectionReachesThem) {
    TcpSocketHarness h;
    const StackInstant t0 = h.now();
    const std::uint32_t iss = h.establish().seq();
    // listen_for reset the socket, the SYN started afresh, the SYN|ACK was
    // recorded, and the ACK of it gave a sample and was accounted (SND.UNA
    // counted past our SYN).
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{
                                 call::ResetConnection{},
                                 call::ResetConnection{},
                                 call::RecordSent{seq(iss), 0, t0},
                                 call::UpdateDemandAfterSend{{false, 65535, 0}},
                                 call::RttSample{0us},
                                 call::AccountAck{seq(iss + 1), seq(iss + 1), 0, t0},
                             }));

    const std::uint32_t l = h.local_next;
    ASSERT_EQ(h.socket.send_slice(test::pattern(2000)), 2000u);
    EXPECT_EQ(h.poll_all().size(), 2u);
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{
                                 call::RecordSent{seq(l), 1000, t0},
                                 call::UpdateDemandAfterSend{{true, 65535, 2000}},
                                 call::RecordSent{seq(l + 1000), 1000, t0},
                                 call::UpdateDemandAfterSend{{true, 65535, 2000}},
                             }));

    // A partial ACK with a D-SACK block for bytes it covers.
    h.advance(30ms);
    h.peer_ack(l + 1000, 65535, {{l + 200, l + 300}});
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{
                                 call::RttSample{30ms},
                                 call::CountDsack{100},
                                 call::AccountAck{seq(l + 1000), seq(l), 1000, h.now()},
                             }));

    // Three duplicate ACKs and a fast retransmission.
    for (int i = 0; i < 3; ++i) {
        h.peer_ack(l + 1000);
    }
    EXPECT_TRUE(take_calls(h).empty());
    EXPECT_EQ(h.poll_all().size(), 1u);
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{
                                 call::ClassifyRetransmission{RetransmissionKind::Fast, 0us, StackInstant{}, h.now()},
                                 call::RecordSent{seq(l + 1000), 1000, h.now()},
                                 call::UpdateDemandAfterSend{{true, 65535, 1000}},
                             }));

    // Then the timer expires, 5 ms late; the resend is recorded like any
    // segment.
    h.advance(200ms);
    const StackInstant expired_at = h.now();
    h.advance(5ms);
    EXPECT_EQ(h.poll_all().size(), 1u);
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{
                                 call::ClassifyRetransmission{RetransmissionKind::Timeout, 200ms, expired_at, h.now()},
                                 call::RecordSent{seq(l + 1000), 1000, h.now()},
                                 call::UpdateDemandAfterSend{{true, 65535, 1000}},
                             }));

    // All acknowledged, then a keep-alive: no record of it.
    h.peer_ack(l + 2000);
    take_calls(h);
    h.advance(28s);
    EXPECT_EQ(h.poll_all().size(), 1u);
    EXPECT_EQ(take_calls(h), (std::vector<DeliveryCall>{call::UpdateDemandAfterSend{{true, 65535, 0}}}));
}

TEST(TcpSocketDelivery, TheFirstRefusalIsLatchedAndTheConnectionCarriesOn) {
    TcpSocketHarness h;
    h.establish();
    EXPECT_FALSE(h.cx.delivery_error);
    h.socket.delivery().refuse_next_call(TcpDeliveryError::Capacity);
    ASSERT_EQ(h.socket.send_slice(test::pattern(100)), 100u);
    ASSERT_TRUE(h.poll());
    EXPECT_EQ(h.cx.delivery_error, TcpDeliveryError::Capacity);
    h.socket.delivery().refuse_next_call(TcpDeliveryError::Sequence);
    h.peer_ack(h.local_next + 100);
    EXPECT_EQ(h.cx.delivery_error, TcpDeliveryError::Capacity);
    EXPECT_EQ(h.socket.send_unacknowledged().to_u32(), h.local_next + 100);
    EXPECT_EQ(fmt::format("TCP delivery accounting failed: {}", *h.cx.delivery_error),
              "TCP delivery accounting failed: Capacity");
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
