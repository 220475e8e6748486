// The libngtcp2 server against our client connection started and routed
// by the endpoint: handshake and echo with our 8-byte ids, the server
// moving to ids the endpoint issued and retiring the old ones, the client
// moving to an id the server issued and a stateless reset found by that
// id's token route, and no route left once the connection is gone.
#include <gtest/gtest.h>

#include <algorithm>

#include <ngtcp2/ngtcp2.h>

#include "support/connection_fixture.hpp"
#include "support/endpoint_pair.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

using test::EndpointPair;

std::size_t route_count(const Endpoint& e) {
    const auto& r = e.routes();
    return r.local_ids.size() + r.initial_dst_ids.size() + r.server_paths.size() + r.client_remotes.size() +
           r.reset_tokens.size();
}

// Sends `data` on a new bidirectional stream and steps until the server's
// echo has come back whole; the echoed bytes.
std::vector<std::uint8_t> echo(EndpointPair& pair, const std::vector<std::uint8_t>& data) {
    auto& streams = pair.client->streams();
    const auto id = streams.open(Dir::Bi, true);
    EXPECT_TRUE(id);
    if (!id) {
        return {};
    }
    std::size_t written = 0;
    std::vector<std::uint8_t> back;
    for (int round = 0; round < 5000 && !pair.client->is_closed(); ++round) {
        if (written < data.size()) {
            if (auto n = streams.write(*id, std::span(data).subspan(written), true)) {
                written += *n;
                if (written == data.size()) {
                    EXPECT_TRUE(streams.finish(*id));
                }
            }
        }
        pair.step();
        if (auto cursor = streams.begin_read(*id, true)) {
            for (;;) {
                auto next = cursor->next(1 << 16);
                if (auto* chunk = std::get_if<StreamChunk>(&next)) {
                    back.insert(back.end(), chunk->bytes.span().begin(), chunk->bytes.span().end());
                    continue;
                }
                if (std::holds_alternative<streams::EndOfStream>(next)) {
                    return back;
                }
                break;
            }
        }
    }
    return back;
}

std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    }
    return out;
}

// The default 8-byte ids, retired by the client after `lifetime`.
LocalIdGeneratorFactory expiring_ids(Duration lifetime) {
    class Expiring final : public LocalIdGenerator {
    public:
        explicit Expiring(Duration lifetime) : inner_(system_random()), lifetime_(lifetime) {}
        ConnectionId generate() override { return inner_.generate(); }
        bool validate(const ConnectionId& id) const override { return inner_.validate(id); }
        std::size_t id_length() const override { return inner_.id_length(); }
        std::optional<Duration> id_lifetime() const override { return lifetime_; }

    private:
        DefaultIdGenerator inner_;
        Duration lifetime_;
    };
    return [lifetime] { return std::make_unique<Expiring>(lifetime); };
}

TEST(EndpointInterop, HandshakeAndEchoAreRoutedByOurEightByteIds) {
    EndpointPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    const auto data = bytes_of(200 * 1024, 3);
    EXPECT_EQ(echo(pair, data), data);
    EXPECT_FALSE(pair.client->error()) << pair.client->error()->to_string();

    const ConnectionId own = pair.client->local_handshake_cid();
    EXPECT_EQ(own.size(), 8u);
    EXPECT_TRUE(pair.endpoint->generator().validate(own));
    ASSERT_FALSE(pair.routed_dst_ids.empty());
    for (const auto& id : pair.routed_dst_ids) {
        EXPECT_EQ(pair.endpoint->routes().local_ids.at(id), pair.index);
    }
    EXPECT_EQ(pair.unrouted, 0u);
    // The handshake asked for more ids: they are routed to the connection.
    EXPECT_GT(pair.endpoint->routes().local_ids.size(), 1u);
    EXPECT_GT(pair.endpoint->connection(pair.index)->ids_issued, 1u);
}

TEST(EndpointInterop, TheServerMovesToAnIssuedIdWhenTheOldOneIsRetired) {
    EndpointPair pair({}, expiring_ids(Duration::from_millis(300)));
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    const ConnectionId handshake_id = pair.client->local_handshake_cid();
    ASSERT_GT(pair.endpoint->connection(pair.index)->ids_issued, 1u);

    // Past the lifetime the client asks the server to retire the first
    // ids; the server's later packets use one the endpoint issued.
    for (int i = 0; i < 400; ++i) {
        pair.step();
    }
    const std::size_t before = pair.routed_dst_ids.size();
    const auto data = bytes_of(4096, 9);
    EXPECT_EQ(echo(pair, data), data);
    EXPECT_FALSE(pair.client->is_closed()) << (pair.client->error() ? pair.client->error()->to_string() : "");
    ASSERT_GT(pair.routed_dst_ids.size(), before);
    for (std::size_t i = before; i < pair.routed_dst_ids.size(); ++i) {
        const ConnectionId& id = pair.routed_dst_ids[i];
        EXPECT_NE(id, handshake_id);
        EXPECT_EQ(pair.endpoint->routes().local_ids.at(id), pair.index);
    }
    EXPECT_EQ(pair.unrouted, 0u);

    // ngtcp2's RETIRE_CONNECTION_ID frames reached the endpoint: each
    // retired id lost its route, and one was issued in its place when the
    // connection wanted it.
    ASSERT_FALSE(pair.retirements.empty());
    const ConnectionEntry& entry = *pair.endpoint->connection(pair.index);
    bool handshake_id_retired = false;
    for (const auto& retired : pair.retirements) {
        ASSERT_TRUE(retired.id) << "sequence " << retired.event.sequence;
        handshake_id_retired = handshake_id_retired || *retired.id == handshake_id;
        EXPECT_FALSE(pair.endpoint->routes().local_ids.contains(*retired.id));
        EXPECT_FALSE(entry.local_ids.contains(retired.event.sequence));
        EXPECT_EQ(retired.replacement.has_value(), retired.event.replacement_wanted);
        if (retired.replacement) {
            ASSERT_EQ(retired.replacement->ids.size(), 1u);
            const IssuedId& fresh = retired.replacement->ids.front();
            EXPECT_EQ(fresh.id.size(), 8u);
            // Still held, or retired in turn later on.
            if (const auto held = entry.local_ids.find(fresh.sequence); held != entry.local_ids.end()) {
                EXPECT_EQ(held->second, fresh.id);
            } else {
                EXPECT_TRUE(std::ranges::any_of(pair.retirements, [&](const auto& later) {
                    return later.event.sequence == fresh.sequence && later.id == fresh.id;
                }));
            }
        }
    }
    EXPECT_TRUE(handshake_id_retired);
    // Every id the endpoint still holds for the connection routes to it.
    for (const auto& [sequence, id] : entry.local_ids) {
        EXPECT_EQ(pair.endpoint->routes().local_ids.at(id), pair.index);
    }
    EXPECT_EQ(pair.endpoint->routes().local_ids.size(), entry.local_ids.size());
}

// A stateless reset as libngtcp2 writes it for `token`.
std::vector<std::uint8_t> ngtcp2_reset(const ResetToken& token) {
    std::array<std::uint8_t, 40> random{};
    for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> reset(128);
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(reset.data(), reset.size(), token.bytes.data(), random.data(), random.size());
    EXPECT_GT(n, 0);
    reset.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reset;
}

TEST(EndpointInterop, MovingToAnIdTheServerIssuedFilesItsResetTokenAndAResetWithItEndsTheConnection) {
    EndpointPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    for (int i = 0; i < 20 && pair.client->connection_stats_snapshot().frame_rx.new_connection_id == 0; ++i) {
        pair.step();
    }
    ASSERT_GT(pair.client->connection_stats_snapshot().frame_rx.new_connection_id, 0u);
    // The server announced no reset token in its parameters: nothing filed.
    EXPECT_FALSE(pair.endpoint->connection(pair.index)->reset_token);
    EXPECT_TRUE(pair.endpoint->routes().reset_tokens.empty());

    const ConnectionId handshake_id(pair.server->scid());
    pair.client->rotate_remote_connection_id();
    const ConnectionId next = pair.client->remote_ids().active_remote_id();
    // The token ngtcp2 sent with that id in its NEW_CONNECTION_ID frame.
    const std::optional<ResetToken> token = pair.client->remote_ids().active_reset_token();
    ASSERT_NE(next, handshake_id);
    ASSERT_TRUE(token);
    const auto issued = pair.server->active_ids();
    EXPECT_TRUE(std::ranges::any_of(issued, [&](const auto& id) { return ConnectionId(id) == next; }));

    const std::size_t before = pair.updates.size();
    pair.pump_endpoint_updates();
    ASSERT_EQ(pair.updates.size(), before + 1);
    const auto* changed = std::get_if<StatelessResetTokenChanged>(&pair.updates.back());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->remote, EndpointPair::kServerAddress);
    EXPECT_EQ(changed->token, *token);
    const auto& filed = pair.endpoint->connection(pair.index)->reset_token;
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->first, EndpointPair::kServerAddress);
    EXPECT_EQ(filed->second, *token);
    ASSERT_EQ(pair.endpoint->routes().reset_tokens.at(EndpointPair::kServerAddress).at(*token), pair.index);

    // The server reads the client's packets on the new id.
    const auto data = bytes_of(4096, 5);
    EXPECT_EQ(echo(pair, data), data);
    EXPECT_EQ(ConnectionId(pair.server->last_short_header_id()), next);

    // Moving on again replaces the filed token: the earlier one no longer
    // routes.
    pair.client->rotate_remote_connection_id();
    ASSERT_EQ(pair.client->remote_ids().active_sequence(), 2u);
    const std::optional<ResetToken> latest = pair.client->remote_ids().active_reset_token();
    ASSERT_TRUE(latest);
    ASSERT_NE(*latest, *token);
    pair.pump_endpoint_updates();
    EXPECT_EQ(pair.endpoint->connection(pair.index)->reset_token->second, *latest);
    const auto& filed_here = pair.endpoint->routes().reset_tokens.at(EndpointPair::kServerAddress);
    EXPECT_EQ(filed_here.size(), 1u);
    EXPECT_EQ(filed_here.at(*latest), pair.index);

    // A reset carrying any other token finds no connection.
    ResetToken wrong = *latest;
    wrong.bytes.back() ^= 1;
    for (const ResetToken& stale : {wrong, *token}) {
        EXPECT_FALSE(pair.deliver_from_server(ngtcp2_reset(stale)));
        EXPECT_FALSE(pair.client->is_closed());
    }

    const auto reset = ngtcp2_reset(*latest);
    ASSERT_FALSE(pair.endpoint->routes().local_ids.contains(ConnectionId(std::span(reset).subspan(1, 8))));
    EXPECT_TRUE(pair.deliver_from_server(reset));
    EXPECT_TRUE(pair.client->is_drained());
    ASSERT_TRUE(pair.client->error());
    EXPECT_EQ(pair.client->error()->kind(), QuicConnectionError::Kind::Reset);
    EXPECT_TRUE(pair.drained);
    EXPECT_EQ(pair.endpoint->connection_count(), 0u);
    EXPECT_EQ(route_count(*pair.endpoint), 0u);
}

TEST(EndpointInterop, AClosedConnectionDrainsAndLeavesNoRoute) {
    EndpointPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    pair.client->close_quic_connection(pair.now, VarInt::from_u32(0), SharedBytes::copy_of(std::string_view("done")));
    for (int i = 0; i < 3000 && !pair.drained; ++i) {
        pair.step(Duration::from_millis(5));
    }
    EXPECT_TRUE(pair.drained);
    EXPECT_EQ(pair.server->received_close().reason, "done");
    EXPECT_EQ(pair.endpoint->connection_count(), 0u);
    EXPECT_EQ(route_count(*pair.endpoint), 0u);

    // Later server datagrams find no connection.
    auto late = pair.server->send(test::nanos(pair.now));
    if (late) {
        EXPECT_FALSE(pair.deliver_from_server(*late));
    }
}

}  // namespace
}  // namespace korvane::quic
