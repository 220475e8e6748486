/*
 * Seals packets at a server connection and feeds them to a client connection that holds the
 * mirrored keys, then checks what the client made of them. Some tests take the receive steps one
 * at a time: strip header protection, open the payload, then report the packet with
 * note_authenticated_packet, which the test must do itself. The last two tests pass whole
 * datagrams to handle_connection_event and look at the counters, traces and state it leaves. The
 * server's packet numbers and the client's expected number advance from packet to packet, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quic/protection/key_schedule.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;
using test::secret;

// A client and a server connection that share Initial and 1-RTT keys, so
// that packets the server builds must open at the client.
class PacketCrypto : public ::testing::Test {
protected:
    PacketCrypto() {
        client = test::client_connection();
        ServerSideData side;
        // QUIC limits how much a server may send to an unvalidated address, and this server has
        // received nothing from the client.
        side.address_validated = true;
        server = std::make_unique<QuicConnection>(test::connection_params(default_transport_configuration(), side));
        const auto a = secret(0xa1);
        const auto b = secret(0xb2);
        // The two secrets are swapped between the sides: what one connection seals with is what
        // the other opens with. Giving both the same order would make every 1-RTT packet fail to
        // open.
        test::install_one_rtt_secrets(*client, a, b);
        test::install_one_rtt_secrets(*server, b, a);
    }

    // One packet from the server holding a PING.
    OutputBuffer server_packet(PacketNumberSpace space) {
        OutputBuffer buf;
        auto builder = server->begin_packet(kStart, space, test::cid(0x1c), buf, 1200, 0, true);
        EXPECT_TRUE(builder);
        // Appended after begin_packet has written the header and before finish_packet seals the
        // buffer, so this byte becomes the first byte of the payload.
        buf.push_back(0x01);
        server->finish_packet(*builder, buf);
        return buf;
    }

    std::optional<HeaderStripOutcome> strip(const OutputBuffer& datagram) {
        // The 8 is the length of the client's own connection id. A short header carries the id
        // without its length, so the decoder has to be told.
        auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, false);
        EXPECT_TRUE(decoded);
        // Only the first packet of the datagram is used; any remainder in `decoded->second` is
        // ignored. An empty result means the packet was dropped, for instance for want of keys.
        return client->strip_header_protection(std::move(decoded->first));
    }

    // The same datagram through both receive forms: decoded into a header
    // and payload, and read in place (the short-header form).
    struct BothForms {
        std::optional<HeaderStripOutcome> decoded;
        // Stays empty when stripping gave no packet, so expect_same can tell "never tried to open"
        // from "refused when opened".
        std::optional<PayloadOpenOutcome> decoded_open;
        std::optional<ShortStripOutcome> in_place;
        std::optional<PayloadOpenOutcome> in_place_open;
        // Kept beside the results because expect_same reads the spin bit and the header bytes of
        // the in-place form from here.
        std::optional<PartiallyDecodedPacket> partial;
    };

    BothForms both_forms(const OutputBuffer& datagram) {
        BothForms both;
        // Neither form reports the packet as authenticated, so the second one starts from the same
        // expected packet number as the first and does not meet a repeat.
        both.decoded = strip(datagram);
        if (both.decoded && both.decoded->packet) {
            both.decoded_open = client->open_packet_payload(*both.decoded->packet);
        }
        // Decoded a second time because strip has already moved its own decoded packet into the
        // client.
        auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, false);
        EXPECT_TRUE(decoded);
        both.partial = std::move(decoded->first);
        both.in_place = client->strip_short_header(*both.partial);
        if (both.in_place && both.in_place->packet) {
            ShortPacket& packet = *both.in_place->packet;
            // Once the header is stripped, `bytes()` holds the header alone. The AEAD
            // authenticates it as associated data, so it must be passed in its unprotected form.
            both.in_place_open = client->open_short_payload(packet.number, packet.key_phase,
                                                            both.partial->bytes().span(), packet.payload);
        }
        return both;
    }

    // Both forms came to the same outcome: the same packet number, payload
    // and key-phase findings, or the same refusal.
    static void expect_same(const BothForms& both, const std::string& row) {
        SCOPED_TRACE(row);
        // Presence is compared before any value is read, at each level in turn; a failed ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_EQ(both.decoded.has_value(), both.in_place.has_value());
        if (!both.decoded) {
            return;
        }
        EXPECT_EQ(both.decoded->reset_token_matched, both.in_place->reset_token_matched);
        ASSERT_EQ(both.decoded->packet.has_value(), both.in_place->packet.has_value());
        ASSERT_EQ(both.decoded_open.has_value(), both.in_place_open.has_value());
        // Nothing was opened in either form, as with a bare stateless reset, so there is no header
        // left to compare.
        if (!both.decoded_open) {
            return;
        }
        // Throws for a long header, so this comparison is only for packets of the Data space.
        const auto& header = std::get<ShortHeader>(both.decoded->packet->header);
        EXPECT_EQ(header.number, both.in_place->packet->number);
        EXPECT_EQ(header.key_phase, both.in_place->packet->key_phase);
        EXPECT_EQ(header.spin, both.partial->spin());
        EXPECT_TRUE(std::ranges::equal(both.decoded->packet->header_bytes.span(), both.partial->bytes().span()));
        // Equal indexes mean both forms opened or both refused; without this check the std::get
        // below could throw. A refusal has nothing further compared.
        ASSERT_EQ(both.decoded_open->index(), both.in_place_open->index());
        if (const auto* opened = std::get_if<PayloadOpened>(&*both.decoded_open)) {
            const auto& other = std::get<PayloadOpened>(*both.in_place_open);
            EXPECT_EQ(opened->packet_number, other.packet_number);
            EXPECT_EQ(opened->peer_key_update, other.peer_key_update);
            EXPECT_EQ(opened->outgoing_update_acknowledged, other.outgoing_update_acknowledged);
            EXPECT_TRUE(
                std::ranges::equal(both.decoded->packet->payload.span(), both.in_place->packet->payload.span()));
        }
    }

    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<QuicConnection> server;
};

TEST_F(PacketCrypto, PeerPacketsOpenAndTamperedOnesAreRejected) {
    for (const auto space : {PacketNumberSpace::Initial, PacketNumberSpace::Data}) {
        for (int i = 0; i < 3; ++i) {
            auto stripped = strip(server_packet(space));
            ASSERT_TRUE(stripped && stripped->packet);
            EXPECT_FALSE(stripped->reset_token_matched);
            auto outcome = client->open_packet_payload(*stripped->packet);
            ASSERT_TRUE(std::holds_alternative<PayloadOpened>(outcome)) << space_name(space);
            const auto& opened = std::get<PayloadOpened>(outcome);
            EXPECT_FALSE(opened.peer_key_update);
            // The outcome carries only the number and key findings. The plaintext is read from the
            // packet itself, which is decrypted in place.
            EXPECT_EQ(stripped->packet->payload.span()[0], 0x01);
            // Received packets move the expected number along.
            client->note_authenticated_packet(kStart, space, std::nullopt, opened.packet_number, false,
                                              space == PacketNumberSpace::Data);
        }
    }
    auto tampered = server_packet(PacketNumberSpace::Initial);
    // One bit is flipped four bytes ahead of the 16-byte tag. Stripping still yields a packet, so
    // the refusal has to come from opening the payload.
    tampered[tampered.size() - 20] ^= 0x01;
    auto stripped = strip(tampered);
    ASSERT_TRUE(stripped && stripped->packet);
    EXPECT_TRUE(std::holds_alternative<PayloadRejected>(client->open_packet_payload(*stripped->packet)));
}

TEST_F(PacketCrypto, PacketsOfSpacesWithoutKeysAreDropped) {
    test::CaptureTrace trace;
    // Only the server gets Handshake keys. It can build the packet, but the client has nothing to
    // remove the header protection with.
    server->space(PacketNumberSpace::Handshake).keys =
        keys_from_secrets(AeadAlgorithm::Aes128Gcm, secret(1), secret(2));
    const auto packet = server_packet(PacketNumberSpace::Handshake);
    EXPECT_FALSE(strip(packet));
    const auto messages = trace.messages();
    EXPECT_NE(std::ranges::find(messages,
                                "discarding unexpected Handshake packet (" + std::to_string(packet.size()) + " bytes)"),
              messages.end());
}

TEST_F(PacketCrypto, StatelessResetIsRecognisedByItsLastSixteenBytes) {
    OutputBuffer datagram(40, 0x5a);
    // Bit 0x80 is clear for the short form and 0x40 is QUIC's fixed bit.
    datagram[0] = 0x45;  // a short header
    ResetToken token;
    std::copy(datagram.end() - 16, datagram.end(), token.bytes.begin());
    client->set_peer_reset_token(token);
    auto stripped = strip(datagram);
    ASSERT_TRUE(stripped);
    EXPECT_TRUE(stripped->reset_token_matched);

    // A single bit in the last byte is enough to spoil the match.
    token.bytes[15] ^= 0x80;
    client->set_peer_reset_token(token);
    auto other = strip(datagram);
    // At 40 bytes the datagram is long enough to be stripped as an ordinary packet, so both an
    // empty result and a packet are accepted here; only the match must be absent.
    EXPECT_FALSE(other && other->reset_token_matched);
}

TEST_F(PacketCrypto, PeerKeyUpdateOpensWithTheNextKeys) {
    // QUIC allows a key update only once the handshake is confirmed, so the server is put in that
    // state by hand.
    server->set_state(Established{});
    server->set_handshake_confirmed();
    auto before = strip(server_packet(PacketNumberSpace::Data));
    ASSERT_TRUE(before && before->packet);
    const auto first = client->open_packet_payload(*before->packet);
    ASSERT_TRUE(std::holds_alternative<PayloadOpened>(first));
    client->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt,
                                      std::get<PayloadOpened>(first).packet_number, false, true);

    server->request_key_update();
    // The phase flips on the request itself, so the next packet built is already sealed with the
    // new keys.
    ASSERT_TRUE(server->one_rtt_keys()->key_phase());
    auto after = strip(server_packet(PacketNumberSpace::Data));
    ASSERT_TRUE(after && after->packet);
    const auto outcome = client->open_packet_payload(*after->packet);
    ASSERT_TRUE(std::holds_alternative<PayloadOpened>(outcome));
    EXPECT_TRUE(std::get<PayloadOpened>(outcome).peer_key_update);
}

TEST_F(PacketCrypto, ShortPacketsReadInPlaceComeOutAsTheDecodedOnes) {
    server->set_state(Established{});
    server->set_handshake_confirmed();
    for (int i = 0; i < 3; ++i) {
        const auto both = both_forms(server_packet(PacketNumberSpace::Data));
        expect_same(both, "in order");
        ASSERT_TRUE(both.in_place_open && std::holds_alternative<PayloadOpened>(*both.in_place_open));
        // Reported once per packet, after both forms have opened it; the client then expects the
        // following number.
        client->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt,
                                          std::get<PayloadOpened>(*both.in_place_open).packet_number, false, true);
    }
    auto tampered = server_packet(PacketNumberSpace::Data);
    tampered[tampered.size() - 20] ^= 0x01;
    const auto rejected = both_forms(tampered);
    expect_same(rejected, "tampered");
    ASSERT_TRUE(rejected.in_place_open);
    EXPECT_TRUE(std::holds_alternative<PayloadRejected>(*rejected.in_place_open));

    // Too short for a header-protection sample: dropped, unless it ends with
    // the peer's reset token.
    OutputBuffer reset(28, 0x5a);
    reset[0] = 0x45;
    expect_same(both_forms(reset), "short, no token");
    ResetToken token;
    std::copy(reset.end() - 16, reset.end(), token.bytes.begin());
    client->set_peer_reset_token(token);
    const auto matched = both_forms(reset);
    expect_same(matched, "short, token");
    ASSERT_TRUE(matched.in_place);
    EXPECT_TRUE(matched.in_place->reset_token_matched);
    EXPECT_FALSE(matched.in_place->packet);
    client->set_peer_reset_token(std::nullopt);

    // Stripping only reported the reset match and did not end the connection, so the same client
    // can go on to the key update. The tampered packet used up a number, so the next one arrives
    // with a gap before it.
    server->request_key_update();
    const auto updated = both_forms(server_packet(PacketNumberSpace::Data));
    expect_same(updated, "peer key update");
    ASSERT_TRUE(updated.in_place_open && std::holds_alternative<PayloadOpened>(*updated.in_place_open));
    EXPECT_TRUE(std::get<PayloadOpened>(*updated.in_place_open).peer_key_update);
}

// A 1-RTT packet sealed by hand under the server's keys, PING and padding,
// with `reserved` in the first byte's reserved bits.
OutputBuffer sealed_short_packet(std::uint64_t pn, std::uint8_t reserved) {
    // Local secret first, in the same order the fixture installs them at the server, so the
    // `local` halves below seal what the client can open.
    const Keys keys = keys_from_secrets(AeadAlgorithm::Aes128Gcm, secret(0xb2), secret(0xa1));
    OutputBuffer packet{static_cast<std::uint8_t>(0x40 | reserved | 0x01)};  // two-byte packet number
    const auto id = test::cid(0x1c);
    packet.insert(packet.end(), id.bytes().begin(), id.bytes().end());
    packet.push_back(static_cast<std::uint8_t>(pn >> 8));
    packet.push_back(static_cast<std::uint8_t>(pn));
    // 1 first byte + 8 id bytes + 2 number bytes = 11.
    const std::size_t header_len = packet.size();
    packet.push_back(0x01);
    // Makes room for 40 bytes of plaintext, the PING and 39 zero PADDING frames, and for the
    // 16-byte tag that sealing writes at the end: 67 bytes in all.
    packet.resize(header_len + 40 + 16, 0x00);
    // Sealing must come before header protection, whose mask is computed from a sample of the
    // ciphertext. The packet number starts two bytes before the end of the header, at offset 9.
    keys.packet.local->encrypt_packet(pn, packet, header_len);
    keys.header.local->protect_header(header_len - 2, packet);
    return packet;
}

// Short-header packets on an established connection, in order, each with
// what it must leave behind: authenticated, dropped as a repeat, dropped
// unauthenticated, or the connection closing on a protocol violation.
TEST_F(PacketCrypto, EstablishedShortPacketsAreTakenDroppedOrCloseTheConnection) {
    client->set_state(Established{});
    struct Row {
        const char* name;
        OutputBuffer datagram;
        // This and the next field are running totals after the row, not amounts added by it.
        std::uint64_t authenticated;
        // Counts packets whose header protection came off, whether or not they were then taken:
        // the repeat raises it to 3 while `authenticated` stays at 2.
        std::uint64_t unprotected;
        bool closing;
    };
    auto tampered = sealed_short_packet(2, 0);
    // In a 67-byte packet this is byte 47, inside the ciphertext (11 to 50) and past the sample
    // (13 to 28), so the header still strips correctly and only the payload fails.
    tampered[tampered.size() - 20] ^= 0x01;
    std::vector<Row> rows;
    rows.push_back({"first", sealed_short_packet(0, 0), 1, 1, false});
    rows.push_back({"next", sealed_short_packet(1, 0), 2, 2, false});
    rows.push_back({"repeat", sealed_short_packet(1, 0), 2, 3, false});
    rows.push_back({"tampered", std::move(tampered), 2, 4, false});
    // Number 3 leaves a gap where the tampered 2 was. The payload is validly sealed, yet the set
    // reserved bit closes the connection and the packet is not counted as authenticated.
    rows.push_back({"reserved bits", sealed_short_packet(3, 0x08), 2, 5, true});
    // All rows go to one client, so their order is part of the test: "repeat" is a repeat only
    // because "next" was taken before it.
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_packet_header(PacketBytes(row.datagram), 8, kSupportedVersions, false);
        ASSERT_TRUE(decoded);
        client->handle_connection_event(IncomingDatagram{kStart, client->path().remote, std::nullopt,
                                                         std::move(decoded->first), std::move(decoded->second)});
        EXPECT_EQ(client->authenticated_packets(), row.authenticated);
        EXPECT_EQ(client->counters().udp_rx.unprotected_packets, row.unprotected);
        EXPECT_EQ(std::holds_alternative<Closing>(client->state()), row.closing);
    }
    ASSERT_TRUE(client->error());
    ASSERT_TRUE(client->error()->transport_error());
    EXPECT_EQ(client->error()->transport_error()->code, TransportErrorCode::PROTOCOL_VIOLATION);
}

// Short-header packets on an established connection that leave the one
// pass for the general steps: the peer's key update (opened with the next
// keys, which then become the current ones, so that the packet after it is
// taken in one pass again), and a datagram too short for a header that ends
// with the peer's reset token. Every packet taken is traced with its whole
// length.
TEST_F(PacketCrypto, EstablishedShortPacketsOutsideTheOnePassTakeTheGeneralSteps) {
    client->set_state(Established{});
    server->set_state(Established{});
    server->set_handshake_confirmed();
    test::CaptureTrace trace;
    auto deliver = [&](const OutputBuffer& datagram) {
        auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, false);
        ASSERT_TRUE(decoded);
        client->handle_connection_event(IncomingDatagram{kStart, client->path().remote, std::nullopt,
                                                         std::move(decoded->first), std::move(decoded->second)});
    };
    auto traced = [&](std::string_view text) {
        return std::ranges::count_if(trace.messages(),
                                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    const auto first = server_packet(PacketNumberSpace::Data);
    deliver(first);
    EXPECT_EQ(client->authenticated_packets(), 1u);
    EXPECT_EQ(traced("(" + std::to_string(first.size()) + " bytes)"), 1);

    server->request_key_update();
    ASSERT_TRUE(server->one_rtt_keys()->key_phase());
    deliver(server_packet(PacketNumberSpace::Data));
    EXPECT_EQ(client->authenticated_packets(), 2u);
    EXPECT_TRUE(client->one_rtt_keys()->key_phase());
    EXPECT_EQ(traced("key update authenticated"), 1);
    // Sealed in the same new phase. The update count staying at 1 shows that the client made the
    // new keys current and does not take this for a second update.
    deliver(server_packet(PacketNumberSpace::Data));
    EXPECT_EQ(client->authenticated_packets(), 3u);
    EXPECT_EQ(traced("key update authenticated"), 1);
    EXPECT_EQ(traced("decryption failed"), 0);
    EXPECT_FALSE(client->error());

    OutputBuffer reset(28, 0x5a);
    reset[0] = 0x45;
    ResetToken token;
    std::copy(reset.end() - 16, reset.end(), token.bytes.begin());
    client->set_peer_reset_token(token);
    deliver(reset);
    // A reset is recognised by its token, not by opening it, so the count does not move. The state
    // goes straight to Drained rather than Closing.
    EXPECT_EQ(client->authenticated_packets(), 3u);
    EXPECT_TRUE(std::holds_alternative<Drained>(client->state()));
    ASSERT_TRUE(client->error());
    EXPECT_EQ(client->error()->kind(), QuicConnectionError::Kind::Reset);
}

}  // namespace
}  // namespace korvane::quic
