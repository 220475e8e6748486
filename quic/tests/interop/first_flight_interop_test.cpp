// The client's first flight against an independent QUIC server (libngtcp2
// with GnuTLS): the server must accept our Initial datagram, and its answer
// must open with our own packet decoding and Initial keys.
#include <gtest/gtest.h>

#include "quic/frame/frame_decoder.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/packet/packet_number.hpp"
#include "support/connection_fixture.hpp"
#include "support/interop_pair.hpp"
#include "testbed/in_memory/ngtcp2_server.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

TEST(Ngtcp2Interop, ServerAcceptsOurFirstFlightAndItsAnswerOpens) {
    auto conn = test::gnutls_client();
    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size, 1200u);

    std::string error;
    auto server = testbed::in_memory::Ngtcp2Server::accept(buf, test::nanos(kStart),
                                                           testbed::in_memory::Ngtcp2ServerOptions{}, error);
    ASSERT_TRUE(server) << error;
    const auto answer = server->send(test::nanos(kStart + Duration::from_millis(1)));
    ASSERT_TRUE(answer);

    // The server's first packet: an Initial from its own id to ours,
    // acknowledging our packet 0 and carrying its handshake bytes.
    auto decoded = decode_packet_header(PacketBytes(*answer), 8, kSupportedVersions, true);
    ASSERT_TRUE(decoded);
    auto& [partial, rest] = *decoded;
    EXPECT_EQ(partial.space(), PacketNumberSpace::Initial);
    EXPECT_EQ(partial.dst_cid(), test::cid(0x1c));
    EXPECT_EQ(partial.src_cid(), ConnectionId(server->scid()));
    EXPECT_TRUE(rest.has_value()) << "the Handshake packet is coalesced behind it";

    const auto& keys = *conn->space(PacketNumberSpace::Initial).keys;
    auto packet = complete_packet_decode(std::move(partial), keys.header.remote.get());
    ASSERT_TRUE(packet);
    const auto& header = std::get<InitialHeader>(packet->header);
    const std::uint64_t pn = expand_packet_number(header.number, 0);
    ASSERT_TRUE(keys.packet.remote->decrypt_packet(pn, packet->header_bytes.span(), packet->payload));

    bool acked_zero = false;
    bool crypto = false;
    FrameDecoder frames(SharedBytes::copy_of(packet->payload.span()));
    while (auto frame = frames.next()) {
        ASSERT_TRUE(frame->has_value());
        if (const auto* ack = std::get_if<Ack>(&**frame)) {
            acked_zero = ack->largest == 0;
        }
        crypto |= std::holds_alternative<Crypto>(**frame);
    }
    EXPECT_TRUE(acked_zero);
    EXPECT_TRUE(crypto);
}

}  // namespace
}  // namespace korvane::quic
