// A whole handshake and stream echo against an independent QUIC server
// (libngtcp2 with GnuTLS), both driven in memory on one manual clock.
#include <gtest/gtest.h>

#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, HandshakeCompletesIsConfirmedAndDropsHandshakeKeys)
{
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    bool complete_event = false;
    for (int round = 0; round < 20 && !pair.handshake_done(); ++round) {
        pair.step();
        while (auto event = pair.client->poll_application_event()) {
            complete_event = complete_event || std::holds_alternative<HandshakeComplete>(*event);
        }
    }
    auto& conn = *pair.client;
    EXPECT_TRUE(pair.server->handshake_completed());
    EXPECT_TRUE(conn.is_established());
    EXPECT_TRUE(complete_event);
    EXPECT_TRUE(conn.handshake_confirmed());
    EXPECT_FALSE(conn.space(PacketNumberSpace::Initial).keys.has_value());
    EXPECT_FALSE(conn.space(PacketNumberSpace::Handshake).keys.has_value());
    ASSERT_TRUE(conn.peer_params());
    EXPECT_EQ(conn.peer_params()->initial_src_cid, ConnectionId(pair.server->scid()));
    EXPECT_EQ(conn.remote_ids().active_remote_id(), ConnectionId(pair.server->scid()));
    EXPECT_FALSE(conn.error()) << conn.error()->to_string();
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Reads whatever `id` has ready into `into`; true once the stream ended.
bool read_ready(QuicConnection& conn, StreamId id, std::vector<std::uint8_t>& into)
{
    auto cursor = conn.streams().begin_read(id, true);
    if (!cursor) {
        return false;
    }
    for (;;) {
        auto outcome = cursor->next(1 << 16);
        if (auto* chunk = std::get_if<streams::StreamChunk>(&outcome)) {
            into.insert(into.end(), chunk->bytes.span().begin(), chunk->bytes.span().end());
            continue;
        }
        return std::holds_alternative<streams::EndOfStream>(outcome);
    }
}

void echo_both_kinds(test::InteropPair& pair, std::size_t kSize)
{
    ASSERT_TRUE(pair.server) << pair.error;
    for (int round = 0; round < 20 && !pair.handshake_done(); ++round) {
        pair.step();
    }
    ASSERT_TRUE(pair.handshake_done());
    auto& conn = *pair.client;
    const auto bidi_data = pattern(kSize, 1);
    const auto uni_data = pattern(kSize, 2);
    const auto bidi = conn.streams().open(Dir::Bi, true);
    const auto uni = conn.streams().open(Dir::Uni, true);
    ASSERT_TRUE(bidi && uni);

    std::size_t bidi_written = 0;
    std::size_t uni_written = 0;
    std::vector<std::uint8_t> bidi_echo;
    std::vector<std::uint8_t> uni_echo;
    std::optional<StreamId> uni_reply;
    bool bidi_done = false;
    bool uni_done = false;
    for (int round = 0; round < 200000 && !(bidi_done && uni_done); ++round) {
        auto write_some = [&](StreamId id, const std::vector<std::uint8_t>& data, std::size_t& written) {
            if (written == data.size()) {
                return;
            }
            auto n = conn.streams().write(id, std::span(data).subspan(written), true);
            if (n) {
                written += *n;
                if (written == data.size()) {
                    ASSERT_TRUE(conn.streams().finish(id));
                }
            }
        };
        write_some(*bidi, bidi_data, bidi_written);
        write_some(*uni, uni_data, uni_written);
        pair.step();
        if (!uni_reply) {
            uni_reply = conn.streams().accept(Dir::Uni);
        }
        bidi_done = bidi_done || read_ready(conn, *bidi, bidi_echo);
        if (uni_reply) {
            uni_done = uni_done || read_ready(conn, *uni_reply, uni_echo);
        }
        ASSERT_FALSE(conn.is_closed()) << (conn.error() ? conn.error()->to_string() : "") << " round " << round << " written " << bidi_written << "/" << uni_written << " echoed " << bidi_echo.size() << "/" << uni_echo.size() << " reply " << uni_reply.has_value();
    }
    EXPECT_TRUE(bidi_done);
    EXPECT_TRUE(uni_done);
    EXPECT_TRUE(bidi_echo == bidi_data) << bidi_echo.size();
    EXPECT_TRUE(uni_echo == uni_data) << uni_echo.size();
}

constexpr std::size_t kEchoSize = 10 * 1024 * 1024;

TEST(Ngtcp2Interop, StreamsEchoByteExact)
{
    test::InteropPair pair;
    echo_both_kinds(pair, kEchoSize);
}

TEST(Ngtcp2Interop, StreamsEchoByteExactUnderLossAndReordering)
{
    test::InteropPair pair({}, test::LinkFaults{100, 100, 7});
    echo_both_kinds(pair, kEchoSize);
    EXPECT_GT(pair.dropped, 0u);
    EXPECT_GT(pair.reordered, 0u);
}

}  // namespace
}  // namespace korvane::quic
