/*
 * Follows a ControllerTrace from creation through start to refresh and reads the result from
 * captured log events. Creation decides whether the trace can ever log, start gives it the
 * connection's number, and refresh logs only when the controller instance or the remote address
 * differs from what was last logged. The debug sink therefore has to be in place before a trace
 * that should log is created. The comparison of remote addresses is tested on its own at the end.
 */
#include "quic/driver/controller_trace.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "quic/congestion/debug_events.hpp"
#include "quic/connection/quic_connection.hpp"
#include "support/connection_fixture.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic::driver {
namespace {

namespace logging = platform::logging;

constexpr std::string_view kEvent = "BBRv3 controller connection";

// The recording controller reports the given pacing rate, so nullopt gives a connection whose
// controller does not pace.
std::unique_ptr<QuicConnection> connection_with_rate(congestion::PacingRate rate) {
    auto config = test::test_transport_config();
    config->congestion_controller_factory =
        std::make_shared<test::RecordingFactory>(std::make_shared<test::ControllerLog>(), rate);
    return test::client_connection(config);
}

TEST(ControllerTrace, LogsTheControllerAndRemoteOnceAndAgainOnlyWhenEitherChanges) {
    logging::TestSink sink("debug");
    auto connection = test::client_connection();  // BBRv3 paces
    ControllerTrace trace = new_controller_trace(*connection);
    ASSERT_EQ(trace.mode, ControllerTrace::Mode::NotStarted);
    refresh_controller_trace(trace, *connection);
    EXPECT_EQ(sink.count(congestion::kBbr3ModelTarget, kEvent), 0u) << "nothing before the driver's first run";

    // This number comes back as stable_connection_id in the event.
    start_controller_trace(trace, 7);
    refresh_controller_trace(trace, *connection);
    std::vector<logging::CapturedEvent> first;
    for (const auto& event : sink.events())
        if (event.message == kEvent) first.push_back(event);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].target, congestion::kBbr3ModelTarget);
    EXPECT_EQ(first[0].level, logging::Level::debug);
    ASSERT_EQ(first[0].fields.size(), 3u);
    EXPECT_EQ(first[0].fields[0], (std::pair<std::string, std::string>{"stable_connection_id", "7"}));
    EXPECT_EQ(first[0].fields[1].first, "controller_instance_id");
    // The instance id is compared with the one on the path instead of a fixed number, since the
    // test does not choose it.
    EXPECT_EQ(first[0].fields[1].second, std::to_string(connection->path().controller->instance_id()));
    EXPECT_EQ(first[0].fields[2], (std::pair<std::string, std::string>{"remote", "127.0.0.1:4433"}));

    // Timeouts on an unchanged path: nothing more.
    connection->handle_connection_timeout(test::kStart + Duration::from_millis(1));
    refresh_controller_trace(trace, *connection);
    refresh_controller_trace(trace, *connection);
    EXPECT_EQ(sink.count(congestion::kBbr3ModelTarget, kEvent), 1u);

    // The peer's port changes: one new event.
    connection->path().remote.port(4434);
    // The first refresh logs the new port and the second must stay silent, which shows that the
    // logged address is remembered.
    refresh_controller_trace(trace, *connection);
    refresh_controller_trace(trace, *connection);
    ASSERT_EQ(sink.count(congestion::kBbr3ModelTarget, kEvent), 2u);
    EXPECT_EQ(sink.events().back().field("remote"), "127.0.0.1:4434");

    // A new controller instance on the same path: one new event.
    connection->path().controller = connection->path().controller->clone_box();
    // The clone carries an instance id of its own, so it counts as a change although the remote
    // stayed the same.
    refresh_controller_trace(trace, *connection);
    ASSERT_EQ(sink.count(congestion::kBbr3ModelTarget, kEvent), 3u);
    EXPECT_EQ(sink.events().back().field("controller_instance_id"),
              std::to_string(connection->path().controller->instance_id()));
}

TEST(ControllerTrace, IsDisabledForLifeWithoutDebugOrAPacingRateAtCreation) {
    auto paced = test::client_connection();
    // Starts out default-constructed and is assigned in the inner block, so the trace outlives the
    // sink it was created under.
    ControllerTrace quiet;
    {
        logging::TestSink debug_off("vaskel_proto::congestion::bbr3::model=info,trace");
        quiet = new_controller_trace(*paced);
    }
    // Debug is on from here, so the first trace can stay silent only because of the mode fixed at
    // its creation, and the second only because its controller has no pacing rate.
    logging::TestSink sink("debug");
    auto unpaced = connection_with_rate(std::nullopt);
    ControllerTrace unpaced_trace = new_controller_trace(*unpaced);
    EXPECT_EQ(quiet.mode, ControllerTrace::Mode::Disabled);
    EXPECT_EQ(unpaced_trace.mode, ControllerTrace::Mode::Disabled);
    // Starting a disabled trace must not enable it.
    start_controller_trace(quiet, 1);
    start_controller_trace(unpaced_trace, 2);
    refresh_controller_trace(quiet, *paced);
    refresh_controller_trace(unpaced_trace, *unpaced);
    // A new port would make a running trace log, so silence after this change is the real proof.
    paced->path().remote.port(9);
    refresh_controller_trace(quiet, *paced);
    EXPECT_EQ(sink.count(congestion::kBbr3ModelTarget, kEvent), 0u);
}

// Asio's own endpoint comparison ignores the IPv6 flow information, so same_socket_address has to
// look at it separately. A difference in flow, scope or port alone makes two addresses differ.
TEST(ControllerTrace, ComparesIpv6AddressesWithFlowAndScope) {
    const asio::ip::udp::endpoint base(asio::ip::make_address("2001:db8::1"), 443);
    asio::ip::udp::endpoint other_flow = base;
    // Asio offers no setter for the flow information, so it is written through the raw socket
    // address, in network byte order. The scope id below is in host order and needs no conversion.
    reinterpret_cast<::sockaddr_in6*>(other_flow.data())->sin6_flowinfo = htonl(5);
    asio::ip::udp::endpoint other_scope = base;
    reinterpret_cast<::sockaddr_in6*>(other_scope.data())->sin6_scope_id = 2;
    EXPECT_TRUE(same_socket_address(base, base));
    EXPECT_FALSE(same_socket_address(base, other_flow));
    EXPECT_FALSE(same_socket_address(base, other_scope));
    EXPECT_FALSE(same_socket_address(base, asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 444)));
    // An IPv4 address and its IPv6-mapped form belong to different families and count as
    // different, even with the same port.
    EXPECT_FALSE(same_socket_address(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 443),
                                     asio::ip::udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 443)));
}

}  // namespace
}  // namespace korvane::quic::driver
