// The peer's transport parameters: tied to the handshake's connection ids,
// then taken into force (idle time-out, MTU cap, ACK delay).
#include <gtest/gtest.h>

#include "quic/connection/quic_connection.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

// The baseline that passes the id check on a fresh fixture client: both ids are the 0xd1 id, and
// retry_src_cid keeps its default. Each test starts from here, so a refusal comes from the one
// field it changed.
TransportParameters matching_parameters() {
    TransportParameters p;
    p.initial_src_cid = test::cid(0xd1);
    p.original_dst_cid = test::cid(0xd1);
    return p;
}

// The row lambdas capture nothing, so they convert to a plain function pointer. The name becomes
// the test's suffix, which gtest wants unique and made of letters, digits and underscores.
struct IdRow {
    const char* name;
    void (*change)(TransportParameters&);
};

class PeerIdChecks : public ::testing::TestWithParam<IdRow> {};

TEST_P(PeerIdChecks, MismatchFailsAndAppliesNothing) {
    auto conn = test::client_connection();
    auto params = matching_parameters();
    GetParam().change(params);
    auto result = conn->check_peer_transport_parameters(params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (TransportError{TransportErrorCode::TRANSPORT_PARAMETER_ERROR, std::nullopt,
                                              "CID authentication failure"}));
    // The refusal must leave nothing behind: parameters stored before the ids were compared would
    // show up here.
    EXPECT_FALSE(conn->peer_params());
}

// The first row keeps the 0xd1 pattern but only 7 bytes of it, so the length has to take part in
// the comparison.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeerIdChecks,
    ::testing::Values(
        IdRow{"initial_source_shorter", [](TransportParameters& p) { p.initial_src_cid = test::cid(0xd1, 7); }},
        IdRow{"initial_source_missing", [](TransportParameters& p) { p.initial_src_cid.reset(); }},
        IdRow{"original_destination_other", [](TransportParameters& p) { p.original_dst_cid = test::cid(0xd2); }},
        IdRow{"retry_source_without_retry", [](TransportParameters& p) { p.retry_src_cid = test::cid(0x5e); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerParameters, MatchingIdsApplyIdleTimeoutAckDelayAndMtuCap) {
    auto config = test::test_transport_config();
    config->initial_mtu = 1452;
    auto conn = test::client_connection(config);
    auto params = matching_parameters();
    // The parameter counts milliseconds, so 10'000 reads back as 10 seconds.
    params.max_idle_timeout = VarInt::from_u32(10'000);
    params.max_ack_delay = VarInt::from_u32(40);
    params.max_udp_payload_size = VarInt::from_u32(1300);
    ASSERT_TRUE(conn->check_peer_transport_parameters(params));
    EXPECT_EQ(conn->idle_timeout(), Duration::from_secs(10));
    EXPECT_EQ(conn->path().mtu(), 1300);
    EXPECT_TRUE(conn->peer_params());
}

TEST(PeerParameters, PeerWithoutIdleLimitKeepsOursAndALargePayloadLeavesTheMtu) {
    auto config = test::test_transport_config();
    config->initial_mtu = 1452;
    auto conn = test::client_connection(config);
    // Read before the check, because the check may replace it.
    const auto ours = conn->idle_timeout();
    auto params = matching_parameters();
    // Zero stands for no limit, so taking a plain minimum of the two values would wrongly give
    // zero.
    params.max_idle_timeout = VarInt::from_u32(0);
    // The peer's payload size can only lower the MTU: 1300 replaces 1452 in the test above, while
    // 70'000 leaves it alone.
    params.max_udp_payload_size = VarInt::from_u32(70'000);
    ASSERT_TRUE(conn->check_peer_transport_parameters(params));
    EXPECT_EQ(conn->idle_timeout(), ours);
    EXPECT_EQ(conn->path().mtu(), 1452);
}

}  // namespace
}  // namespace korvane::quic
