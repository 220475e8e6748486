// The whole receive path of a client connection after its handshake, in
// memory: datagrams in, through header protection, packet opening, packet
// numbers, every frame handler, stream and datagram delivery, ACK
// processing, loss detection, timers and the client's own transmits.
//
// A server-side engine connection that shares the client's 1-RTT keys seals
// the fuzzer's frames into real packets, so the input reaches what lies
// behind the AEAD. The input is a list of steps, each a control byte and a
// body of up to 255 bytes (length byte first):
//   control & 3 == 0: the body as the frames of a 1-RTT packet from the
//                     server (bit 2: the server updates its keys first)
//   control & 3 == 1: the body as a raw datagram (stray or forged packets)
//   control & 3 == 2: the clock moves on by the body's first bytes in
//                     milliseconds; due timers fire
//   control & 3 == 3: the application reads every readable stream, opens a
//                     stream and writes the body to it
// Bit 3 sends the datagram from another address (a migration).
// After each step the client's events are taken and it transmits.
#include <memory>

#include "harness/fuzz_seeds.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "support/connection_fixture.hpp"

namespace {

using namespace korvane::quic;

// A client past its handshake and the server side that writes its packets.
struct Session {
    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<QuicConnection> server;
    Instant now = korvane::quic::test::kStart;
    asio::ip::udp::endpoint server_address;
    asio::ip::udp::endpoint other_address{asio::ip::make_address("127.0.0.2"), 4433};

    Session() {
        namespace t = korvane::quic::test;
        client = t::client_connection();
        ServerSideData side;
        side.address_validated = true;
        server = std::make_unique<QuicConnection>(t::connection_params(default_transport_configuration(), side));
        server_address = client->path().remote;
        const auto a = t::secret(0xa1);
        const auto b = t::secret(0xb2);
        t::install_one_rtt_secrets(*client, a, b);
        t::install_one_rtt_secrets(*server, b, a);
        client->drop_packet_space_keys(now, PacketNumberSpace::Initial);
        client->space(PacketNumberSpace::Initial).pending = FramesToResend{};
        TransportParameters peer;
        peer.initial_max_streams_bidi = VarInt::from_u32(10);
        peer.initial_max_streams_uni = VarInt::from_u32(10);
        peer.initial_max_data = VarInt::from_u32(1'000'000);
        peer.initial_max_stream_data_bidi_remote = VarInt::from_u32(100'000);
        peer.initial_max_stream_data_uni = VarInt::from_u32(100'000);
        peer.max_datagram_frame_size = VarInt::from_u32(1200);
        client->apply_peer_transport_parameters(peer);
        for (QuicConnection* c : {client.get(), server.get()}) {
            c->set_state(Established{});
            c->set_highest_space(PacketNumberSpace::Data);
            c->set_handshake_confirmed();
        }
    }

    void deliver(std::vector<std::uint8_t> datagram, bool migrated) {
        auto decoded = decode_packet_header(PacketBytes(std::move(datagram)), 8, kSupportedVersions, false);
        if (!decoded) return;
        client->handle_connection_event(IncomingDatagram{now, migrated ? other_address : server_address, std::nullopt,
                                                         std::move(decoded->first), std::move(decoded->second)});
    }

    void server_packet(std::span<const std::uint8_t> frames, bool key_update, bool migrated) {
        if (key_update) server->request_key_update();
        OutputBuffer buf;
        auto builder =
            server->begin_packet(now, PacketNumberSpace::Data, korvane::quic::test::cid(0x1c), buf, 1400, 0, true);
        if (!builder) return;
        buf.insert(buf.end(), frames.begin(), frames.end());
        server->finish_packet(*builder, buf);
        deliver(std::vector<std::uint8_t>(buf.begin(), buf.end()), migrated);
    }

    void application(std::span<const std::uint8_t> body) {
        auto& streams = client->streams();
        for (const Dir dir : {Dir::Bi, Dir::Uni}) {
            while (streams.accept(dir)) {
            }
        }
        // Reads every stream that may have data: peer streams by index.
        for (std::uint64_t raw = 0; raw < 64; ++raw) {
            auto cursor = streams.begin_read(StreamId(raw), (raw & 4) == 0);
            if (!cursor) continue;
            for (int chunks = 0; chunks < 64; ++chunks) {
                auto outcome = cursor->next(1 + body.size());
                if (!std::holds_alternative<StreamChunk>(outcome)) break;
            }
        }
        if (auto id = streams.open(body.size() % 2 == 0 ? Dir::Bi : Dir::Uni, !client->is_closed())) {
            (void)streams.write(*id, body, !client->is_closed());
            if (body.size() % 3 == 0) (void)streams.finish(*id);
        }
    }

    void settle() {
        while (client->poll_application_event()) {
        }
        while (client->poll_endpoint_event()) {
        }
        for (int round = 0; round < 8; ++round) {
            OutputBuffer buf;
            if (!client->poll_transmit_packets(now, 4, buf)) break;
        }
    }

    void advance(korvane::quic::Duration by) {
        now += by;
        if (const auto due = client->next_connection_timeout(); due && *due <= now) {
            client->handle_connection_timeout(now);
        }
    }
};

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::quic;
    const auto step = [](std::uint8_t control, const OutputBuffer& body) {
        Input out{control, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const auto frame = [](const Frame& f) {
        OutputBuffer out;
        encode_frame(out, f);
        return out;
    };
    const auto data = [](std::string_view text) { return SharedBytes::copy_of(text); };
    ArrayRangeSet acked;
    acked.insert_range(0, 1);
    OutputBuffer ack;
    encode_ack_frame(ack, acked, 10, std::nullopt);
    ResetToken token;
    token.bytes.fill(0x33);
    std::vector<Input> out;
    const std::vector<OutputBuffer> packets = {
        frame(Ping{}),
        frame(Stream{StreamId(1), 0, false, data("hello")}),
        frame(Stream{StreamId(3), 0, true, data("one-way")}),
        frame(Datagram{data("unreliable")}),
        frame(MaxStreams{Dir::Bi, 20}),
        frame(NewConnectionId{1, 0, ConnectionId(std::vector<std::uint8_t>(8, 0x2d)), token}),
        frame(PathChallenge{0x0102030405060708}),
        frame(ResetStream{StreamId(1), VarInt::from_u32(3), VarInt::from_u32(5)}),
        frame(Close{ApplicationClose{VarInt::from_u32(7), data("bye")}}),
    };
    Input all;
    for (const OutputBuffer& packet : packets) {
        const Input one = step(0, packet);
        out.push_back(one);
        all.insert(all.end(), one.begin(), one.end());
    }
    OutputBuffer write(5, 'x');
    const Input app = step(3, write);
    const Input later = step(2, OutputBuffer{0, 50});
    const Input acks = step(0, ack);
    for (const Input& part : {app, later, acks}) {
        out.push_back(part);
        all.insert(all.end(), part.begin(), part.end());
    }
    out.push_back(all);
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session session;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> body(data + at + 2, length);
        at += 2 + length;
        const bool migrated = (control & 8) != 0;
        switch (control & 3) {
            case 0: session.server_packet(body, (control & 4) != 0, migrated); break;
            case 1: session.deliver(std::vector<std::uint8_t>(body.begin(), body.end()), migrated); break;
            case 2: {
                std::uint64_t ms = 0;
                for (std::size_t i = 0; i < body.size() && i < 3; ++i)
                    ms = (ms << 8) | body[i];
                session.advance(korvane::quic::Duration::from_millis(ms));
                break;
            }
            default: session.application(body); break;
        }
        session.advance(korvane::quic::Duration::from_millis(1));
        session.settle();
    }
    return 0;
}
