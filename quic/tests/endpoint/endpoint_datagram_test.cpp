// Crafted datagrams through the endpoint: routing order, stateless resets,
// Version Negotiation, and the checks a first Initial packet passes as a
// connection attempt.
#include <gtest/gtest.h>

#include <set>

#include "quic/endpoint/endpoint.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/endpoint_fixture.hpp"
#include "support/independent_decoder.hpp"

namespace korvane::quic::test {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// The source of the datagrams unless a test passes another. Replies are expected to go back to it,
// and from kLocalIp, the address the datagram arrived on.
const udp::endpoint kPeer(make_address("198.51.100.7"), 50000);
const asio::ip::address kLocalIp = make_address("203.0.113.1");

// 8-byte ids that all count as ours.
class AnyEightByteGenerator final : public LocalIdGenerator {
public:
    // The counter starts at 0xa0 and is raised first, so the first id is cid(0xa1, 8). That keeps
    // issued ids apart from the lower values the tests use for unknown ids.
    ConnectionId generate() override { return cid(static_cast<std::uint8_t>(++next_), 8); }
    // Accepting any id of 8 bytes lets a short packet for an unknown connection get past the id
    // check, which the stateless reset tests depend on.
    bool validate(const ConnectionId& id) const override { return id.size() == 8; }
    std::size_t id_length() const override { return 8; }
    std::optional<Duration> id_lifetime() const override { return std::nullopt; }

private:
    std::uint8_t next_ = 0xa0;
};

// An endpoint with its settings and one output buffer. Without server settings it is client-only;
// `default_generator` keeps the id generator that the test settings come with, which does reject
// foreign ids.
struct Harness {
    explicit Harness(std::shared_ptr<const ServerSettings> server = nullptr, bool default_generator = false) {
        settings = endpoint_test_settings();
        if (!default_generator) {
            // Set before the endpoint is built further down, since the endpoint takes its
            // generator from these settings.
            settings->local_id_generator_factory = [] { return std::make_unique<AnyEightByteGenerator>(); };
        }
        std::array<std::uint8_t, 32> seed{};
        seed.fill(9);
        endpoint = new_endpoint(settings, std::move(server), true, seed);
    }

    std::optional<DatagramOutcome> receive(const std::vector<std::uint8_t>& datagram, Instant now = kStart,
                                           const udp::endpoint& from = kPeer) {
        // Emptied first so that the buffer holds the reply to this datagram alone and its size can
        // be compared with the reported one.
        buf.clear();
        return endpoint->handle_endpoint_datagram(now, from, kLocalIp, std::nullopt, PacketBytes(datagram), buf);
    }

    std::shared_ptr<EndpointSettings> settings;
    std::unique_ptr<Endpoint> endpoint;
    OutputBuffer buf;
};

// Gives null both for no outcome and for an outcome of another kind. The pointer leads into
// `outcome`, so a caller that reads the reply has to keep the outcome in a variable.
const Reply* reply_of(const std::optional<DatagramOutcome>& outcome) {
    return outcome ? std::get_if<Reply>(&*outcome) : nullptr;
}

// Fixes the order of lookup. The first datagram matches both routes: its id belongs to `a`, while
// its source address and last 16 bytes are those registered for `b`. The id has to win, or
// ordinary packets could be taken for resets.
TEST(EndpointDatagrams, AKnownLocalIdWinsOverAMatchingResetToken) {
    Harness h;
    ClientSettings client(test_client_crypto());
    auto a = h.endpoint->connect_endpoint(kStart, client, udp::endpoint(make_address("192.0.2.1"), 443), "relay");
    auto b = h.endpoint->connect_endpoint(kStart, client, kPeer, "relay");
    ASSERT_TRUE(a && b);
    ResetToken token;
    token.bytes.fill(0x3c);
    h.endpoint->handle_endpoint_event(b->first, StatelessResetTokenChanged{kPeer, token});

    auto datagram = short_datagram(a->second->local_handshake_cid(), 60);
    // A stateless reset carries its token in the last 16 bytes, so overwriting the tail makes the
    // packet look like one.
    std::copy(token.bytes.begin(), token.bytes.end(), datagram.end() - 16);
    auto outcome = h.receive(datagram);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<ForConnection>(*outcome).index, a->first);

    // The same tail under an unknown id: the reset-token route.
    auto reset = short_datagram(cid(0x01), 60);
    std::copy(token.bytes.begin(), token.bytes.end(), reset.end() - 16);
    outcome = h.receive(reset);
    ASSERT_TRUE(outcome);
    const auto& routed = std::get<ForConnection>(*outcome);
    EXPECT_EQ(routed.index, b->first);
    EXPECT_EQ(routed.event.remote, kPeer);
    // The whole 60 bytes are passed on, since the connection has to examine the token at the end
    // itself.
    EXPECT_EQ(routed.event.first.total_length(), 60u);
}

// A reset has to be smaller than the packet that caused it, or two endpoints could keep answering
// each other. The smallest is 21 bytes, 5 ahead of the 16-byte token, so 22 bytes get an answer
// and 21 do not.
TEST(EndpointDatagrams, StatelessResetSizes) {
    struct Case {
        std::size_t received;
        std::size_t min_reset;  // 0: no reset
        std::size_t max_reset;
    };
    // From 43 bytes on the size is drawn from a range starting at 41 and ending 2 below the
    // received size: 44 allows 41 or 42, and 1252 allows up to 1250.
    const std::vector<Case> cases{{22, 21, 21}, {21, 0, 0}, {1252, 41, 1250}, {43, 41, 41}, {44, 41, 42}};
    for (const auto& c : cases) {
        CaptureTrace trace;
        // A new endpoint for each case: all datagrams arrive at kStart, and a shared one would
        // suppress the later resets for coming too close together.
        Harness h;
        const ConnectionId dst = cid(0x5e);
        auto outcome = h.receive(short_datagram(dst, c.received));
        const Reply* reply = reply_of(outcome);
        if (c.min_reset == 0) {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(trace.messages().back(), "ignoring unexpected " + std::to_string(c.received) +
                                                   " byte packet: not larger than minimum stateless reset size");
            continue;
        }
        ASSERT_NE(reply, nullptr) << c.received;
        EXPECT_GE(reply->transmit.size, c.min_reset);
        EXPECT_LE(reply->transmit.size, c.max_reset);
        ASSERT_EQ(h.buf.size(), reply->transmit.size);
        // The top two bits are 01, as in any short-header packet, so an observer cannot tell the
        // reset from normal traffic.
        EXPECT_EQ(h.buf[0] & 0xc0, 0x40);
        const ResetToken expected = compute_reset_token(*h.settings->reset_hmac_key, dst);
        // The token depends on the key and the unknown destination id, so the peer that once
        // learned it with this id will recognize the reset.
        EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), h.buf.end() - 16));
        EXPECT_EQ(reply->transmit.destination, kPeer);
        EXPECT_EQ(reply->transmit.src_ip, kLocalIp);
        // The reply is one plain datagram, with neither an ECN mark nor segmentation.
        EXPECT_FALSE(reply->transmit.ecn);
        EXPECT_FALSE(reply->transmit.segment_size);
        EXPECT_EQ(trace.messages().back(), "sending stateless reset for " + dst.to_string() + " to 198.51.100.7:50000");
    }
}

TEST(EndpointDatagrams, LongResetsPadRandomlyWithinTheRoom) {
    // Over many resets the size covers the range's ends' neighbourhood,
    // not one fixed value.
    std::set<std::size_t> sizes;
    // One endpoint for the whole loop, so that its random source moves on between resets; a new
    // one with the same seed would repeat the first size.
    Harness h;
    Instant now = kStart;
    // Stepping 20 ms keeps each packet just outside the minimum interval between resets. 80 bytes
    // allow 41 to 78, which is 38 sizes, so 200 draws can be expected to reach both ends.
    for (int i = 0; i < 200; ++i, now += Duration::from_millis(20)) {
        const auto outcome = h.receive(short_datagram(cid(0x5e), 80), now);
        const Reply* reply = reply_of(outcome);
        ASSERT_NE(reply, nullptr);
        sizes.insert(reply->transmit.size);
    }
    EXPECT_EQ(*sizes.begin(), 41u);
    EXPECT_EQ(*sizes.rbegin(), 78u);
}

// The interval belongs to the endpoint, not to an id: the second packet carries a different id and
// is still refused after 19 ms.
TEST(EndpointDatagrams, ResetsAreSpacedByTwentyMilliseconds) {
    CaptureTrace trace;
    Harness h;
    EXPECT_TRUE(reply_of(h.receive(short_datagram(cid(0x5e), 100), kStart)));
    EXPECT_FALSE(reply_of(h.receive(short_datagram(cid(0x5f), 100), kStart + Duration::from_millis(19))));
    EXPECT_EQ(trace.messages().back(), "ignoring unexpected packet within minimum stateless reset interval");
    // The refused packet must not move the time of the last reset. If it did, steady unknown
    // traffic would keep pushing the next reset back, and the one at 20 ms would not be sent.
    EXPECT_EQ(h.endpoint->last_stateless_reset(), kStart);
    EXPECT_TRUE(reply_of(h.receive(short_datagram(cid(0x5f), 100), kStart + Duration::from_millis(20))));
    EXPECT_EQ(h.endpoint->last_stateless_reset(), kStart + Duration::from_millis(20));
}

// The reply lists one reserved version ahead of the supported ones, so that clients learn to skip
// versions they do not know. It must differ from what the client sent: 0x0a1a2a3a is replaced by
// 0x0a1a2a4a when the client itself used it.
TEST(EndpointDatagrams, VersionNegotiationLayout) {
    struct Case {
        std::uint32_t version;
        std::uint32_t reserved;
    };
    const auto server = test_server_settings();
    for (const Case c : {Case{0x0a1a2a3a, 0x0a1a2a4a}, Case{0x12345678, 0x0a1a2a3a}}) {
        CaptureTrace trace;
        Harness h(server.settings);
        const ConnectionId dst = cid(0xdd, 12);
        const ConnectionId src = cid(0x5c, 5);
        const auto outcome = h.receive(long_datagram(0xc0, c.version, dst, src, 1200));
        const Reply* reply = reply_of(outcome);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(trace.messages().back(), "sending version negotiation");
        // The first byte is copied from the reply because its lower bits are not fixed; its top
        // two bits are checked separately.
        OutputBuffer expected{h.buf[0]};
        // Version 0 is what marks the packet as Version Negotiation.
        write_u32(expected, 0);
        // The ids are swapped compared with the request: the client's source id comes first, as
        // the destination. Lengths 5 and 12 make a mix-up visible in the layout.
        write_connection_id_with_length(expected, src);
        write_connection_id_with_length(expected, dst);
        write_u32(expected, c.reserved);
        for (std::uint32_t v : kSupportedVersions) {
            write_u32(expected, v);
        }
        EXPECT_EQ(h.buf[0] & 0xc0, 0xc0);
        EXPECT_EQ(h.buf, expected);
        EXPECT_EQ(reply->transmit.size, expected.size());
        EXPECT_EQ(reply->transmit.destination, kPeer);
    }
}

// Without server settings no version is negotiated and no attempt is recorded. An Initial for an
// unknown id is answered with a stateless reset, even one of 300 bytes; other long packets and
// malformed ones are dropped.
TEST(EndpointDatagrams, ClientOnlyEndpointAnswersUnroutablePackets) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool reset;
        std::string last_trace;
    };
    const ConnectionId dst = cid(0x61);
    const std::vector<Case> cases{
        {"unknown version", long_datagram(0xc0, 0x12345678, dst, cid(1), 1200), false,
         "dropping packet with unsupported version"},
        {"unroutable Initial", client_initial(dst, cid(2)), true,
         "sending stateless reset for " + dst.to_string() + " to 198.51.100.7:50000"},
        {"small unroutable Initial", client_initial(dst, cid(2), {}, 300), true,
         "sending stateless reset for " + dst.to_string() + " to 198.51.100.7:50000"},
        {"Handshake for nobody", long_datagram(0xe0, 1, dst, cid(3), 200), false,
         "ignoring non-initial packet for unknown connection " + dst.to_string()},
        {"truncated short header", {0x40, 1, 2, 3}, false, "malformed header: invalid header: packet too small"},
        {"empty datagram", {}, false, "malformed header: invalid header: unexpected end of packet"},
    };
    for (const auto& c : cases) {
        CaptureTrace trace;
        // Two of the rows expect a reset at the same instant, so they need separate endpoints to
        // avoid the minimum interval.
        Harness h;
        auto outcome = h.receive(c.datagram);
        EXPECT_EQ(reply_of(outcome) != nullptr, c.reset) << c.name;
        // Together with the line before, this rules out an outcome of another kind: there is
        // either a reply or nothing.
        EXPECT_EQ(outcome.has_value(), c.reset) << c.name;
        ASSERT_FALSE(trace.events.empty()) << c.name;
        EXPECT_EQ(trace.messages().back(), c.last_trace) << c.name;
    }
}

TEST(EndpointDatagrams, ShortPacketWithAForeignIdIsDropped) {
    CaptureTrace trace;
    // The default generator recognizes its own ids, so the packet is dropped at the id check and
    // no reset is sent, although 100 bytes would be enough for one.
    Harness h(nullptr, true);
    EXPECT_FALSE(h.receive(short_datagram(cid(0x99), 100)));
    EXPECT_EQ(trace.messages().back(), "dropping packet with invalid CID");
}

// Ids of no bytes: the endpoint tells connections apart by address.
class NoIdGenerator final : public LocalIdGenerator {
public:
    // All ids are equal, so they cannot serve as a key, and local_ids stays empty for such an
    // endpoint.
    ConnectionId generate() override { return ConnectionId(); }
    bool validate(const ConnectionId& id) const override { return id.empty(); }
    std::size_t id_length() const override { return 0; }
    std::optional<Duration> id_lifetime() const override { return std::nullopt; }
};

// Has to be called before any connection is started, because the endpoint in `h` is replaced
// together with all it has recorded.
void without_ids(Harness& h) {
    h.settings->local_id_generator_factory = [] { return std::make_unique<NoIdGenerator>(); };
    h.endpoint = new_endpoint(h.settings, nullptr, true);
}

TEST(EndpointDatagrams, ConnectionsWithoutIdsAreRoutedByRemoteAddress) {
    Harness h;
    without_ids(h);
    ClientSettings client(test_client_crypto());
    auto started = h.endpoint->connect_endpoint(kStart, client, kPeer, "relay");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(h.endpoint->routes().local_ids.empty());
    // The key is the full remote endpoint. That is why the same address with port 50001 finds no
    // connection further down.
    EXPECT_EQ(h.endpoint->routes().client_remotes.at(kPeer), started->first);

    auto outcome = h.receive(short_datagram(ConnectionId(), 40));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<ForConnection>(*outcome).index, started->first);

    CaptureTrace trace;
    // Without an id there is nothing to derive a reset token from, so the packet is dropped and
    // not answered.
    EXPECT_FALSE(h.receive(short_datagram(ConnectionId(), 40), kStart, udp::endpoint(kPeer.address(), 50001)));
    EXPECT_EQ(trace.messages().back(), "dropping unrecognized short packet without ID");

    // With no id to look up, the clean-up has to find this route through the connection's remote
    // address.
    h.endpoint->handle_endpoint_event(started->first, ConnectionDrained{});
    EXPECT_TRUE(h.endpoint->routes().client_remotes.empty());
}

// Two connections without ids to one peer share a single key, and the later one holds it. Draining
// the first must compare the index before erasing, or the second would stop receiving.
TEST(EndpointDatagrams, AConnectionWithoutIdsDrainingKeepsTheRouteALaterOneTookOver) {
    Harness h;
    without_ids(h);
    ClientSettings client(test_client_crypto());
    auto first = h.endpoint->connect_endpoint(kStart, client, kPeer, "relay");
    auto second = h.endpoint->connect_endpoint(kStart, client, kPeer, "relay");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(h.endpoint->routes().client_remotes.at(kPeer), second->first);

    h.endpoint->handle_endpoint_event(first->first, ConnectionDrained{});
    ASSERT_EQ(h.endpoint->routes().client_remotes.size(), 1u);
    auto outcome = h.receive(short_datagram(ConnectionId(), 40));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<ForConnection>(*outcome).index, second->first);

    // The holder of the route drains now, so this time the entry does go.
    h.endpoint->handle_endpoint_event(second->first, ConnectionDrained{});
    EXPECT_TRUE(h.endpoint->routes().client_remotes.empty());
}

class ServerAttempts : public ::testing::Test {
protected:
    // Room for 8 undecided attempts with up to 2500 buffered bytes each. `server` is declared
    // before `h` and must stay so, as members are built in that order and `h` takes its settings
    // from it.
    ServerAttempts() : server(test_server_settings(8, 2500)), h(server.settings) {}

    // Not const, unlike `reply_of`, because the attempt is moved out of the outcome when it is
    // refused or ignored. Null when no attempt was made.
    NewIncoming* incoming_of(std::optional<DatagramOutcome>& outcome) {
        return outcome ? std::get_if<NewIncoming>(&*outcome) : nullptr;
    }

    TestServerSettings server;
    Harness h;
    const ConnectionId dst = cid(0x71, 16);
    const ConnectionId src = cid(0x72, 6);
};

// An Initial close read by the decoder that shares no code with the
// engine: one Initial packet, packet number 0 in one byte, no token, and a
// payload of exactly one CONNECTION_CLOSE frame with no padding after it.
void expect_initial_close_layout(std::span<const std::uint8_t> reply, const ConnectionId& client_dst,
                                 const ConnectionId& client_src, std::uint8_t code, std::string_view reason) {
    IndependentDecoder decoder(8);
    // Initial keys are derived from the destination id of the client's first packet, not from an
    // id in the reply, so that id has to be passed in.
    decoder.initial = test_server_initial_keys(client_dst.bytes());
    const auto packets = decoder.decode_datagram(reply);
    ASSERT_EQ(packets.size(), 1u) << decoder.error;
    const DecodedTestPacket& p = packets.front();
    EXPECT_EQ(p.kind, DecodedKind::Initial);
    EXPECT_EQ(ConnectionId(p.dcid), client_src);
    EXPECT_EQ(p.scid.size(), 8u);
    EXPECT_TRUE(p.token.empty());
    EXPECT_EQ(p.packet_number, 0u);
    EXPECT_EQ(p.packet_number_length, 1u);
    // The packet fills the datagram, so nothing follows it.
    EXPECT_EQ(p.packet_length, reply.size());
    // Frame type 0x1c, the error code, 0 for no offending frame type, and the length of the
    // reason. Code and length are variable-length integers that take one byte below 64; the
    // longest reason used is 30 characters.
    std::vector<std::uint8_t> frame{0x1c, code, 0x00, static_cast<std::uint8_t>(reason.size())};
    frame.insert(frame.end(), reason.begin(), reason.end());
    EXPECT_EQ(p.payload, frame);
}

// One byte below the 1200 that a client must pad its Initial datagrams to. It is dropped without a
// reply and before any attempt is recorded.
TEST_F(ServerAttempts, ShortInitialIsIgnored) {
    CaptureTrace trace;
    EXPECT_FALSE(h.receive(client_initial(dst, src, {}, 1199)));
    EXPECT_EQ(trace.messages().back(), "ignoring short initial for connection " + dst.to_string());
    EXPECT_EQ(h.endpoint->incoming_count(), 0u);
}

// A client has to choose at least 8 bytes for its first destination id. Unlike a short datagram
// this is answered, with a close the client can read because its keys come from the 7-byte id.
TEST_F(ServerAttempts, SevenByteDestinationWithoutTokenIsClosedWithProtocolViolation) {
    CaptureTrace trace;
    const ConnectionId short_dst = cid(0x73, 7);
    const auto outcome = h.receive(client_initial(short_dst, src));
    const Reply* reply = reply_of(outcome);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(trace.messages().back(), "rejecting connection due to invalid DCID length 7");
    // The reply is no larger than the client's datagram, so a forged source address gains nothing
    // in volume.
    EXPECT_LE(reply->transmit.size, 1200u);
    const auto opened = open_server_initial(h.buf, short_dst);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header.dst_cid, src);
    EXPECT_EQ(opened->header.src_cid.size(), 8u);
    EXPECT_EQ(opened->header.version, 1u);
    EXPECT_TRUE(opened->header.token.empty());
    EXPECT_EQ(opened->frames, 1u);
    ASSERT_TRUE(opened->close);
    EXPECT_EQ(opened->close->error_code, TransportErrorCode::PROTOCOL_VIOLATION);
    EXPECT_FALSE(opened->close->frame_type);
    EXPECT_EQ(opened->close->reason.as_chars(), "invalid destination CID length");
    // The id in the reply is generated for this one packet and not routed, since no connection
    // exists to receive anything sent to it.
    EXPECT_FALSE(h.endpoint->routes().local_ids.contains(opened->header.src_cid));
    expect_initial_close_layout(h.buf, short_dst, src, 0x0a, "invalid destination CID length");
}

TEST_F(ServerAttempts, RetryTokenForAnotherPortIsClosedWithInvalidToken) {
    CaptureTrace trace;
    const TokenSalt salt{1, 2, 3};
    // Sealed with the server's own key and the current time, so the port is the one thing wrong:
    // 50001 in the token against 50000 on the datagram.
    const auto token =
        seal_address_token(RetryTokenPayload{udp::endpoint(kPeer.address(), 50001), cid(0x70), server.clock->now()},
                           salt, *server.settings->tokens.token_sealing_key);
    const auto outcome = h.receive(client_initial(dst, src, token));
    const Reply* reply = reply_of(outcome);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(trace.messages().back(), "rejecting invalid retry token");
    const auto opened = open_server_initial(h.buf, dst);
    ASSERT_TRUE(opened && opened->close);
    EXPECT_EQ(opened->close->error_code, TransportErrorCode::INVALID_TOKEN);
    EXPECT_TRUE(opened->close->reason.empty());
    expect_initial_close_layout(h.buf, dst, src, 0x0b, "");
    // A bad retry token ends the attempt before it takes up one of the incoming places.
    EXPECT_EQ(h.endpoint->incoming_count(), 0u);
}

TEST_F(ServerAttempts, ValidRetryTokenIsCarriedIntoTheAttempt) {
    const auto token = seal_address_token(RetryTokenPayload{kPeer, cid(0x70), server.clock->now()}, TokenSalt{4},
                                          *server.settings->tokens.token_sealing_key);
    auto outcome = h.receive(client_initial(dst, src, token));
    NewIncoming* incoming = incoming_of(outcome);
    ASSERT_NE(incoming, nullptr);
    // The packet's own destination id comes first, then the original one recovered from the token,
    // with true for a validated address. Without a token the refusal test expects no first id,
    // `dst` second, and false.
    EXPECT_EQ(incoming->incoming.token(), (TokenCheck{dst, cid(0x70), true}));
    // Every attempt needs a decision; letting it go out of scope undecided logs a warning.
    h.endpoint->ignore(std::move(incoming->incoming));
}

TEST_F(ServerAttempts, RefuseClosesWithConnectionRefusedAndFreesTheSlot) {
    CaptureTrace trace;
    auto outcome = h.receive(client_initial(dst, src));
    NewIncoming* incoming = incoming_of(outcome);
    ASSERT_NE(incoming, nullptr);
    EXPECT_EQ(incoming->incoming.version(), 1u);
    EXPECT_EQ(incoming->incoming.header().dst_cid, dst);
    EXPECT_EQ(incoming->incoming.token(), (TokenCheck{std::nullopt, dst, false}));
    EXPECT_EQ(h.endpoint->incoming_count(), 1u);
    // The route for the first destination id sends the client's further datagrams to this attempt
    // while it awaits a decision.
    EXPECT_TRUE(h.endpoint->routes().initial_dst_ids.contains(dst));

    OutputBuffer buf;
    // Moves the attempt out, so `incoming` must not be used for it afterwards. The reply is
    // written to a separate buffer and its addresses come from the attempt.
    const Transmit reply = h.endpoint->refuse(std::move(incoming->incoming), buf);
    EXPECT_EQ(reply.size, buf.size());
    EXPECT_EQ(reply.destination, kPeer);
    EXPECT_EQ(reply.src_ip, kLocalIp);
    const auto opened = open_server_initial(buf, dst);
    ASSERT_TRUE(opened && opened->close);
    EXPECT_EQ(opened->header.dst_cid, src);
    EXPECT_EQ(opened->close->error_code, TransportErrorCode::CONNECTION_REFUSED);
    EXPECT_TRUE(opened->close->reason.empty());
    expect_initial_close_layout(buf, dst, src, 0x02, "");
    EXPECT_EQ(h.endpoint->incoming_count(), 0u);
    EXPECT_TRUE(h.endpoint->routes().initial_dst_ids.empty());
    // Destroys the moved-from attempt while the trace still listens, to show that an attempt
    // handed over for a decision does not warn when its remains go away.
    outcome.reset();
    for (const auto& e : trace.events) {
        EXPECT_NE(e.level, TraceLevel::Warn) << e.message;
    }
}

TEST_F(ServerAttempts, LaterDatagramsAreHeldUpToTheLimitAndIgnoreReleasesThem) {
    auto outcome = h.receive(client_initial(dst, src));
    NewIncoming* incoming = incoming_of(outcome);
    ASSERT_NE(incoming, nullptr);
    // Copied out early because the attempt is moved into `ignore` later, and the buffer has to be
    // looked up after that as well.
    const IncomingSlot slot = incoming->incoming.slot();
    // 2500 bytes per attempt: two more 1200-byte datagrams fit, a third not.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(h.receive(client_initial(dst, src)));
    }
    // The refused third datagram would have made 3600 bytes. This smaller one still fits, so
    // exceeding the limit drops that one datagram and does not close the buffer to later ones.
    EXPECT_FALSE(h.receive(long_datagram(0xd0, 1, dst, src, 90)));  // 0-RTT, 2490 in all
    const IncomingBuffer* held = h.endpoint->incoming_buffer(slot);
    ASSERT_NE(held, nullptr);
    // The datagram that opened the attempt is not counted: 2 x 1200 + 90 = 2490 bytes in three
    // datagrams.
    EXPECT_EQ(held->datagrams.size(), 3u);
    EXPECT_EQ(held->bytes, 2490u);
    EXPECT_EQ(h.endpoint->incoming_buffered_total(), 2490u);

    CaptureTrace trace;
    h.endpoint->ignore(std::move(incoming->incoming));
    outcome.reset();
    // `ignore` is silent, and so is the destruction of the outcome: no warning and no other event.
    EXPECT_TRUE(trace.events.empty());
    EXPECT_EQ(h.endpoint->incoming_buffer(slot), nullptr);
    EXPECT_EQ(h.endpoint->incoming_count(), 0u);
    // The held bytes have to be taken off the total too, or the shared limit would slowly fill up
    // with attempts that no longer exist.
    EXPECT_EQ(h.endpoint->incoming_buffered_total(), 0u);
    EXPECT_TRUE(h.endpoint->routes().initial_dst_ids.empty());
}

TEST_F(ServerAttempts, TotalBufferLimitAppliesAcrossAttempts) {
    // 5000 bytes for each attempt but 1500 for all together, so one attempt alone is far from its
    // own limit and only the total can refuse a datagram.
    TestServerSettings tight = test_server_settings(8, 5000, 1500);
    Harness t(tight.settings);
    auto first = t.receive(client_initial(dst, src));
    auto second = t.receive(client_initial(cid(0x74, 16), src));
    ASSERT_TRUE(incoming_of(first) && incoming_of(second));
    EXPECT_FALSE(t.receive(client_initial(dst, src)));
    // Another 1200 bytes would make 2400 and exceed 1500, although this attempt holds nothing yet.
    EXPECT_FALSE(t.receive(client_initial(cid(0x74, 16), src)));
    EXPECT_EQ(t.endpoint->incoming_buffered_total(), 1200u);
    t.endpoint->ignore(std::move(incoming_of(first)->incoming));
    t.endpoint->ignore(std::move(incoming_of(second)->incoming));
    EXPECT_EQ(t.endpoint->incoming_buffered_total(), 0u);
}

TEST_F(ServerAttempts, AttemptsBeyondTheIncomingLimitAreIgnored) {
    // One place for undecided attempts. The second Initial needs another destination id, as the
    // same one would be held for the first attempt instead.
    TestServerSettings one = test_server_settings(1);
    Harness t(one.settings);
    auto first = t.receive(client_initial(dst, src));
    ASSERT_TRUE(incoming_of(first));
    CaptureTrace trace;
    const ConnectionId other = cid(0x75, 16);
    EXPECT_FALSE(t.receive(client_initial(other, src)));
    EXPECT_EQ(trace.messages().back(), "ignoring initial for connection " + other.to_string() + " due to saturation");
    t.endpoint->ignore(std::move(incoming_of(first)->incoming));
}

TEST_F(ServerAttempts, AnAttemptDroppedUndecidedWarns) {
    CaptureTrace trace;
    {
        // The inner block ends the outcome's life while `trace` is still collecting; the warning
        // comes from the destructor.
        auto outcome = h.receive(client_initial(dst, src));
        ASSERT_TRUE(incoming_of(outcome));
    }
    ASSERT_FALSE(trace.events.empty());
    EXPECT_EQ(trace.events.back().level, TraceLevel::Warn);
    EXPECT_EQ(trace.events.back().message,
              "vaskel_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause "
              "memory leak and eventual inability to accept new connections)");
}

TEST_F(ServerAttempts, ReservedBitsEndTheAttemptSilently) {
    CaptureTrace trace;
    // 0x08 is one of the two reserved bits in the first byte of a long header. They are covered by
    // header protection, so they can be checked only once it is removed, and the attempt then ends
    // without a reply.
    EXPECT_FALSE(h.receive(client_initial(dst, src, {}, 1200, 1, 0x08)));
    EXPECT_EQ(trace.messages().back(), "dropping connection attempt with invalid reserved bits");
    EXPECT_EQ(h.endpoint->incoming_count(), 0u);
}

// Serves version 1 only.
class VersionOneCrypto final : public ServerCrypto {
public:
    // No keys means that the server does not serve the version, even where the endpoint itself
    // supports it.
    std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const override {
        return version == 1 ? InitialKeysServerCrypto{}.initial_keys(version, dst_cid) : std::nullopt;
    }
};

TEST_F(ServerAttempts, VersionWithoutServerKeysIsIgnored) {
    // A copy, so that the fixture's settings keep their own crypto.
    auto settings = std::make_shared<ServerSettings>(*server.settings);
    settings->server_crypto = std::make_shared<VersionOneCrypto>();
    Harness t(settings);
    CaptureTrace trace;
    // The endpoint supports this draft version, so there is no Version Negotiation; the packet
    // gets as far as the key lookup and is dropped there.
    EXPECT_FALSE(t.receive(client_initial(dst, src, {}, 1200, 0xff00001d)));
    EXPECT_EQ(trace.messages().back(), "ignoring initial packet version 0xff00001d");
}

TEST_F(ServerAttempts, InitialTooShortForAHeaderSampleIsDropped) {
    CaptureTrace trace;
    const auto packet = client_initial(dst, src);
    std::vector<std::uint8_t> cut(packet.begin(), packet.begin() + 40);
    // A 40-byte first packet (its length field rewritten) in a datagram of
    // full size: too short to hold the header-protection sample.
    const std::size_t length_at = 1 + 4 + 1 + dst.size() + 1 + src.size() + 1;
    // The top bits 01 announce a two-byte integer. The value that follows is 40 - 30 - 2 = 8
    // bytes, while the sample starts 4 bytes after the packet number begins and is 16 long, so 20
    // would be needed.
    cut[length_at] = 0x40;
    cut[length_at + 1] = static_cast<std::uint8_t>(40 - length_at - 2);
    // Zeros bring the datagram back to 1200 bytes. Without them it would be ignored as a short
    // Initial and the sample check would not be reached.
    cut.resize(1200, 0);
    EXPECT_FALSE(h.receive(cut));
    EXPECT_EQ(trace.messages().back(),
              "unable to decode initial packet: invalid header: packet too short to extract header protection sample");
}

}  // namespace
}  // namespace korvane::quic::test
