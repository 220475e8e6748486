// Starting connections through the endpoint, issuing and retiring local
// ids, reset-token routes and the clean-up when a connection drains.
#include <gtest/gtest.h>

#include "quic/endpoint/endpoint.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/endpoint_fixture.hpp"

namespace korvane::quic::test {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// The default remote of `connect`. Several tests start more than one connection to it, so
// connections have to be told apart by their ids and not by this address.
const udp::endpoint kServer(make_address("192.0.2.10"), 4433);

// Ids of `length` bytes counting up from 1, all accepted as ours.
class CountingGenerator final : public LocalIdGenerator {
public:
    // `length` may be at most 8, the size of the array `generate` writes into. A length of 0
    // yields empty ids.
    explicit CountingGenerator(std::size_t length) : length_(length) {}
    ConnectionId generate() override {
        std::array<std::uint8_t, 8> bytes{};
        // Counted up before use, so the first id ends in 1. The loop writes the low byte last in
        // the id (big-endian); bits that do not fit in `length_` bytes are dropped, so one-byte
        // ids start repeating after 256.
        std::uint64_t v = ++next_;
        for (std::size_t i = length_; i-- > 0;) {
            bytes[i] = static_cast<std::uint8_t>(v);
            v >>= 8;
        }
        return ConnectionId(std::span<const std::uint8_t>(bytes.data(), length_));
    }
    // Checks the length alone, so an id that was never generated is still taken as ours if it has
    // the right size.
    bool validate(const ConnectionId& id) const override { return id.size() == length_; }
    std::size_t id_length() const override { return length_; }
    std::optional<Duration> id_lifetime() const override { return std::nullopt; }

private:
    std::size_t length_;
    std::uint64_t next_ = 0;
};

class EndpointConnectTest : public ::testing::Test {
protected:
    EndpointConnectTest() : client(test_client_crypto()) {}

    // Makes an endpoint without server settings, so it can only start connections. The id length
    // is captured by value because the factory is stored in the settings and outlives this call.
    std::unique_ptr<Endpoint> make_endpoint(std::size_t id_length = 8) {
        auto settings = endpoint_test_settings();
        settings->local_id_generator_factory = [id_length] { return std::make_unique<CountingGenerator>(id_length); };
        std::array<std::uint8_t, 32> seed{};
        // A fixed seed keeps the endpoint's random choices from differing between runs.
        seed.fill(3);
        return new_endpoint(settings, nullptr, true, seed);
    }

    // Starts a connection that the test expects to succeed. The caller owns the returned
    // connection, while the endpoint keeps its own entry under the index.
    std::pair<ConnectionIndex, std::unique_ptr<QuicConnection>> connect(Endpoint& endpoint,
                                                                        const udp::endpoint& remote = kServer) {
        auto started = endpoint.connect_endpoint(kStart, client, remote, "relay");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that has to return one.
        EXPECT_TRUE(started) << started.error();
        return std::move(*started);
    }

    // Sums the sizes of all five route tables, so 0 proves that each is empty. Reset tokens are
    // grouped by remote address, so that table adds one per address, not one per token.
    static std::size_t route_count(const Endpoint& e) {
        const auto& r = e.routes();
        return r.local_ids.size() + r.initial_dst_ids.size() + r.server_paths.size() + r.client_remotes.size() +
               r.reset_tokens.size();
    }

    ClientSettings client;
};

// The cases share one endpoint, so anything a refused attempt left behind would still show in the
// counts after the loop.
TEST_F(EndpointConnectTest, BadAddressesAndVersionsAreRefusedBeforeAnythingIsRecorded) {
    struct Case {
        udp::endpoint remote;
        std::uint32_t version;
        std::string error;
    };
    // Port 0 and the unspecified address of either family cannot be sent to. The last row has a
    // good address, so its error can only come from the version.
    const std::vector<Case> cases{
        {udp::endpoint(make_address("192.0.2.10"), 0), 1, "invalid remote address: 192.0.2.10:0"},
        {udp::endpoint(make_address("0.0.0.0"), 443), 1, "invalid remote address: 0.0.0.0:443"},
        {udp::endpoint(make_address("::"), 443), 1, "invalid remote address: [::]:443"},
        {kServer, 0x00000002, "unsupported QUIC version"},
    };
    auto endpoint = make_endpoint();
    for (const auto& c : cases) {
        ClientSettings settings = client;
        settings.version = c.version;
        auto started = endpoint->connect_endpoint(kStart, settings, c.remote, "relay");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), c.error);
    }
    EXPECT_EQ(endpoint->connection_count(), 0u);
    EXPECT_EQ(route_count(*endpoint), 0u);

    // A draft version is accepted too, and the connection has to carry the version asked for
    // rather than a default.
    ClientSettings draft = client;
    draft.version = 0xff00001d;
    auto started = endpoint->connect_endpoint(kStart, draft, kServer, "relay");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->second->version(), 0xff00001du);
}

TEST_F(EndpointConnectTest, FailedStartLeavesNoRouteAndTheReusedSlotRoutesToTheNewConnection) {
    auto endpoint = make_endpoint();
    // The name is refused after addresses and version would have passed, so the attempt fails
    // later than in the previous test and must undo whatever it had set up.
    auto failed = endpoint->connect_endpoint(kStart, client, kServer, "not a name!");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), QuicConnectError::Kind::InvalidServerName);
    EXPECT_EQ(endpoint->connection_count(), 0u);
    EXPECT_EQ(route_count(*endpoint), 0u);

    auto [index, connection] = connect(*endpoint);
    // Index 0 shows that the failed attempt gave its slot back; a leaked slot would make this 1.
    EXPECT_EQ(index.value, 0u);
    ASSERT_EQ(endpoint->routes().local_ids.size(), 1u);
    const ConnectionId local = connection->local_handshake_cid();
    EXPECT_EQ(endpoint->routes().local_ids.at(local), index);

    OutputBuffer buf;
    // The table entry alone does not prove delivery, so a datagram carrying the id is sent through
    // the endpoint and must come out with the same index.
    auto outcome = endpoint->handle_endpoint_datagram(kStart, kServer, std::nullopt, std::nullopt,
                                                      PacketBytes(short_datagram(local, 60)), buf);
    ASSERT_TRUE(outcome);
    auto* routed = std::get_if<ForConnection>(&*outcome);
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed->index, index);
}

TEST_F(EndpointConnectTest, ConnectTracesTheFirstDestinationIdAndRegistersTheEntry) {
    CaptureTrace trace;
    auto endpoint = make_endpoint();
    ClientSettings settings = client;
    // Replaces the random choice of the first destination id, so that the trace, the connection
    // and the entry can all be compared with one known value.
    settings.initial_dcid_source = [] { return cid(0xd7, 20); };
    auto started = endpoint->connect_endpoint(kStart, settings, kServer, "relay");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->second->initial_dst_cid(), cid(0xd7, 20));

    bool traced = false;
    // Searches all events rather than a fixed position, as connecting may log others. The level
    // must be Trace and the message empty; the id travels as a field.
    for (const auto& e : trace.events) {
        if (e.target == "vaskel_proto::endpoint" && e.field("initial_dcid") == cid(0xd7, 20).to_string()) {
            traced = e.level == TraceLevel::Trace && e.message.empty();
        }
    }
    EXPECT_TRUE(traced);
    const ConnectionEntry* entry = endpoint->connection(started->first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->side, Side::Client);
    // The handshake id counts as the first one issued. It holds sequence 0, which is why ids
    // requested later start at sequence 1.
    EXPECT_EQ(entry->ids_issued, 1u);
    EXPECT_EQ(entry->remote, kServer);
    EXPECT_EQ(entry->initial_dst_cid, cid(0xd7, 20));
}

// Follows the table through one connection's ids: 1 after connecting, 4 after asking for three
// more, still 4 after a retirement with replacement, and 3 after one without.
TEST_F(EndpointConnectTest, IssuedIdsAreRoutedWithTheirResetTokensAndRetiredOnRequest) {
    CaptureTrace trace;
    auto endpoint = make_endpoint();
    auto [index, connection] = connect(*endpoint);

    // Asking for no ids still gives an answer, one with an empty list, and not the empty result
    // that stands for nothing to tell the connection.
    auto none = endpoint->handle_endpoint_event(index, MoreLocalIdsNeeded{kStart, 0});
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::get<NewLocalIds>(*none).ids.empty());

    auto input = endpoint->handle_endpoint_event(index, MoreLocalIdsNeeded{kStart, 3});
    ASSERT_TRUE(input);
    const auto ids = std::get<NewLocalIds>(*input).ids;
    ASSERT_EQ(ids.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i].sequence, i + 1);
        // The token must be derivable from the key and the id alone, so that an endpoint which has
        // lost the connection can still produce it for a stateless reset.
        EXPECT_EQ(ids[i].reset_token, compute_reset_token(*endpoint->settings().reset_hmac_key, ids[i].id));
        EXPECT_EQ(endpoint->routes().local_ids.at(ids[i].id), index);
    }

    // A sequence never issued changes nothing.
    EXPECT_FALSE(endpoint->handle_endpoint_event(index, LocalIdRetired{kStart, 9, true}));
    EXPECT_EQ(endpoint->routes().local_ids.size(), 4u);

    trace.events.clear();
    // The flag true allows a replacement. Sequences are not reused: 0 to 3 are taken, so the new
    // id gets 4 although 1 has become free.
    auto replacement = endpoint->handle_endpoint_event(index, LocalIdRetired{kStart, 1, true});
    ASSERT_TRUE(replacement);
    const auto& fresh = std::get<NewLocalIds>(*replacement).ids;
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].sequence, 4u);
    EXPECT_FALSE(endpoint->routes().local_ids.contains(ids[0].id));
    EXPECT_EQ(trace.messages(), std::vector<std::string>{"peer retired CID 1: " + ids[0].id.to_string()});

    // Retired again: already gone.
    EXPECT_FALSE(endpoint->handle_endpoint_event(index, LocalIdRetired{kStart, 1, true}));
    // With false the id's route is removed and nothing is issued in its place, which leaves
    // sequences 0, 3 and 4.
    EXPECT_FALSE(endpoint->handle_endpoint_event(index, LocalIdRetired{kStart, 2, false}));
    EXPECT_EQ(endpoint->routes().local_ids.size(), 3u);
}

// Routes for reset tokens are keyed by remote address and token, so two connections to one server
// can collide. The later one takes the route, and a warning is the only sign of it.
TEST_F(EndpointConnectTest, ALaterConnectionWithTheSameResetTokenTakesTheRoute) {
    CaptureTrace trace;
    auto endpoint = make_endpoint();
    auto [first, c1] = connect(*endpoint);
    auto [second, c2] = connect(*endpoint);
    ResetToken token;
    token.bytes.fill(0x77);
    trace.events.clear();
    EXPECT_FALSE(endpoint->handle_endpoint_event(first, StatelessResetTokenChanged{kServer, token}));
    EXPECT_TRUE(trace.events.empty());
    EXPECT_FALSE(endpoint->handle_endpoint_event(second, StatelessResetTokenChanged{kServer, token}));
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].level, TraceLevel::Warn);
    EXPECT_EQ(trace.events[0].message, "duplicate reset token");
    EXPECT_EQ(endpoint->routes().reset_tokens.at(kServer).at(token), second);
    // The earlier connection draining leaves the later one's route alone.
    endpoint->handle_endpoint_event(first, ConnectionDrained{});
    // Both connections registered this same token, so the clean-up has to check who holds the
    // route before erasing it; erasing by token alone would cut off the second connection.
    EXPECT_EQ(endpoint->routes().reset_tokens.at(kServer).at(token), second);

    // A changed token replaces the old one and moves with the address.
    const udp::endpoint moved(make_address("192.0.2.11"), 4433);
    ResetToken next;
    next.bytes.fill(0x78);
    endpoint->handle_endpoint_event(second, StatelessResetTokenChanged{moved, next});
    // The old address is gone from the table altogether, not left with an empty inner map that
    // would still be counted by `route_count`.
    EXPECT_FALSE(endpoint->routes().reset_tokens.contains(kServer));
    EXPECT_EQ(endpoint->routes().reset_tokens.at(moved).at(next), second);
}

TEST_F(EndpointConnectTest, DrainedConnectionLeavesNoRouteAndAFreeSlotIsOnlyLogged) {
    auto endpoint = make_endpoint();
    auto [keep, kept] = connect(*endpoint);
    auto [index, connection] = connect(*endpoint, udp::endpoint(make_address("192.0.2.20"), 4433));
    endpoint->handle_endpoint_event(index, MoreLocalIdsNeeded{kStart, 2});
    ResetToken token;
    token.bytes.fill(0x42);
    endpoint->handle_endpoint_event(index,
                                    StatelessResetTokenChanged{udp::endpoint(make_address("192.0.2.20"), 4433), token});
    // One id for the kept connection and three for the other: its handshake id plus the two
    // requested.
    ASSERT_EQ(endpoint->routes().local_ids.size(), 4u);

    EXPECT_FALSE(endpoint->handle_endpoint_event(index, ConnectionDrained{}));
    EXPECT_EQ(endpoint->connection(index), nullptr);
    EXPECT_EQ(endpoint->routes().local_ids.size(), 1u);
    EXPECT_EQ(endpoint->routes().local_ids.at(kept->local_handshake_cid()), keep);
    EXPECT_TRUE(endpoint->routes().reset_tokens.empty());

    // Created after the first drain so that it holds just what the repeated one logs: a single
    // error, with entries and routes unchanged.
    CaptureTrace trace;
    EXPECT_FALSE(endpoint->handle_endpoint_event(index, ConnectionDrained{}));
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].level, TraceLevel::Error);
    EXPECT_EQ(trace.events[0].message, "unknown connection drained");
    EXPECT_EQ(trace.events[0].field("id"), std::to_string(index.value));
    EXPECT_EQ(endpoint->connection_count(), 1u);
    EXPECT_EQ(endpoint->routes().local_ids.size(), 1u);

    // The freed slot is the next one used.
    auto [reused, again] = connect(*endpoint);
    EXPECT_EQ(reused, index);
}

// The limit is three quarters of the 256^length possible ids, and reaching it exactly is still
// allowed. For one byte that is 192 of 256: 193 routed ids leave 63 free, fewer than the required
// 64.
TEST(LocalIdSaturation, LessThanAQuarterOfTheIdSpaceFreeIsExhausted) {
    struct Case {
        std::size_t length;
        std::uint64_t routed;
        bool exhausted;
    };
    // Lengths 5 and 8 stay usable even at the largest count, so the limit does not apply to them.
    // Length 0 has no ids to run out of.
    const std::vector<Case> cases{
        {4, 3ull << 30, false}, {4, (3ull << 30) + 1, true}, {4, 1ull << 32, true}, {1, 192, false},
        {1, 193, true},         {2, 49152, false},           {2, 49153, true},      {0, 0, false},
        {8, UINT64_MAX, false}, {5, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_id_space_exhausted(c.length, c.routed), c.exhausted) << c.length << " " << c.routed;
    }
}

TEST_F(EndpointConnectTest, ExhaustedIdSpaceRefusesNewConnections) {
    auto endpoint = make_endpoint(1);
    auto [index, connection] = connect(*endpoint);
    // With the handshake id this makes 192, the most a one-byte space allows before it counts as
    // exhausted.
    endpoint->handle_endpoint_event(index, MoreLocalIdsNeeded{kStart, 191});
    EXPECT_EQ(endpoint->routes().local_ids.size(), 192u);
    // The check looks at the ids routed before the new one is added: 192 passes and becomes 193,
    // and so it is the next attempt that is refused.
    auto [second, other] = connect(*endpoint);
    EXPECT_EQ(endpoint->routes().local_ids.size(), 193u);
    auto refused = endpoint->connect_endpoint(kStart, client, kServer, "relay");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "CIDs exhausted");
}

}  // namespace
}  // namespace korvane::quic::test
