// Connection ids and path validation against an independent QUIC server
// (libngtcp2): the ids it issues, our move to a fresh one after a socket
// change, and its validation of our new address after a NAT rebinding.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/connection_fixture.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    }
    return out;
}

void expect_no_errors(const test::InteropPair& pair) {
    EXPECT_FALSE(pair.client->is_closed());
    EXPECT_FALSE(pair.client->error()) << pair.client->error()->to_string();
    EXPECT_EQ(pair.server->last_read_error(), 0);
    EXPECT_FALSE(pair.server->closing_or_draining());
}

// After the handshake, long enough for the server's ids to arrive.
void settle(test::InteropPair& pair) {
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    for (int round = 0; round < 20; ++round) {
        pair.step();
    }
}

TEST(Ngtcp2PathInterop, IssuedIdsAreKeptAndASocketChangeMovesToTheNext) {
    test::InteropPair pair;
    settle(pair);
    QuicConnection& conn = *pair.client;
    const auto issued = pair.server->active_ids();
    ASSERT_GE(issued.size(), 2u);
    const std::uint64_t received = conn.connection_stats_snapshot().frame_rx.new_connection_id;
    EXPECT_EQ(received, issued.size() - 1);
    const ConnectionId original(pair.server->scid());
    EXPECT_EQ(conn.remote_ids().active_remote_id(), original);
    EXPECT_EQ(conn.remote_ids().active_sequence(), 0u);

    conn.rotate_remote_connection_id();
    const ConnectionId next = conn.remote_ids().active_remote_id();
    EXPECT_NE(next, original);
    EXPECT_EQ(conn.remote_ids().active_sequence(), 1u);
    EXPECT_TRUE(std::ranges::any_of(issued, [&](const auto& id) { return ConnectionId(id) == next; }));

    // ngtcp2 forgets a retired id only after its own grace period.
    for (int round = 0; round < 400 && pair.server->removed_ids().empty(); ++round) {
        pair.step(Duration::from_millis(10));
    }
    ASSERT_EQ(pair.server->removed_ids().size(), 1u);
    EXPECT_EQ(ConnectionId(pair.server->removed_ids().front()), original);
    EXPECT_EQ(conn.connection_stats_snapshot().frame_tx.retire_connection_id, 1u);
    EXPECT_EQ(ConnectionId(pair.server->last_short_header_id()), next);
    // The server replaced the retired id, and the client took the new one.
    EXPECT_EQ(conn.connection_stats_snapshot().frame_rx.new_connection_id, received + 1);

    const auto data = pattern(20'000);
    EXPECT_EQ(pair.echo_on_new_stream(data), data);
    EXPECT_EQ(ConnectionId(pair.server->last_short_header_id()), next);
    expect_no_errors(pair);
}

TEST(Ngtcp2PathInterop, ARebindingClientAnswersTheChallengeAndTheServerValidatesIt) {
    test::InteropPair pair;
    settle(pair);
    QuicConnection& conn = *pair.client;
    const std::uint16_t old_port = pair.server->client_port();
    const std::uint16_t new_port = old_port + 1;
    pair.server->move_client(new_port);

    // Data sent across the move arrives whole.
    const auto before = pattern(30'000);
    EXPECT_EQ(pair.echo_on_new_stream(before), before);
    for (int round = 0; round < 200 && pair.server->path_validations().empty(); ++round) {
        pair.step();
    }

    ASSERT_FALSE(pair.server->path_validations().empty());
    for (const auto& validation : pair.server->path_validations()) {
        EXPECT_TRUE(validation.success);
        EXPECT_EQ(validation.client_port, new_port);
    }
    EXPECT_EQ(pair.server->current_path_port(), new_port);
    EXPECT_GE(conn.connection_stats_snapshot().frame_rx.path_challenge, 1u);
    ASSERT_FALSE(pair.path_response_sizes.empty());
    for (const std::size_t size : pair.path_response_sizes) {
        EXPECT_GE(size, 1200u);
    }

    const auto after = pattern(50'000);
    EXPECT_EQ(pair.echo_on_new_stream(after), after);
    expect_no_errors(pair);
}

}  // namespace
}  // namespace korvane::quic
