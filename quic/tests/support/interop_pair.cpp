/*
 * Joins a client connection and an ngtcp2 server without sockets and drives both from one manual
 * clock. The constructor drains the client's first flight and has a server accept it; after that,
 * step carries datagrams server to client, then client to server, and advances the time. The
 * handshake and echo helpers are loops around step. Losses and reordering come from one seeded
 * generator shared by both directions, so the order of its draws is part of what makes a run
 * repeatable.
 */
#include "support/interop_pair.hpp"

#include <gtest/gtest.h>

#include "quic/cid/id_generator.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/params/transport_parameters.hpp"
#include "quic/tls/client_crypto_config.hpp"
#include "support/connection_fixture.hpp"
#include "support/seeded_random.hpp"

namespace korvane::quic::test {

std::uint64_t nanos(Instant t) {
    return t.since_origin().as_nanos_saturating();
}

std::unique_ptr<QuicConnection> gnutls_client(std::shared_ptr<ClientTokenStore> tokens,
                                              std::shared_ptr<const TransportConfig> transport) {
    if (!transport) {
        transport = default_transport_configuration();
    }
    TlsSessionSettings settings;
    settings.alpn_protocols = {"pirvola-session-batch-v1", "pirvola-session-v2"};
    settings.credentials = std::make_shared<TlsCredentials>();
    settings.verifier = accept_any_certificate();
    auto config = new_quic_client_crypto_config(settings);
    EXPECT_TRUE(config);
    // The parameters the connection's own configuration stands for, so that
    // the credit it announces later continues what TLS announced.
    SeededRandom rng(1);
    const auto endpoint = endpoint_test_settings();
    DefaultIdGenerator generator(rng);
    const TransportParameters local =
        new_transport_parameters(*transport, *endpoint, &generator, cid(0x1c), std::nullopt, rng);
    auto session = (*config)->start_client_session(1, "relay", local);
    EXPECT_TRUE(session);
    // The transport configuration is moved away here, so the announced parameters have to be built
    // from it beforehand.
    auto params = connection_params(std::move(transport), ClientSideData{"relay", std::move(tokens)});
    params.tls = std::move(*session);
    return std::make_unique<QuicConnection>(std::move(params));
}

void deliver_datagram(QuicConnection& conn, const std::vector<std::uint8_t>& datagram, Instant now,
                      std::optional<asio::ip::udp::endpoint> from) {
    // The client announces a greased fixed bit, so the server may clear it.
    auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, true);
    // A fatal assertion returns from the function, which is why it must return void; the
    // connection then never sees the datagram.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    conn.handle_connection_event(IncomingDatagram{now, from.value_or(conn.path().remote), std::nullopt,
                                                  std::move(decoded->first), std::move(decoded->second)});
}

std::vector<std::vector<std::uint8_t>> drain_datagrams(QuicConnection& conn, Instant now,
                                                       std::vector<std::size_t>* path_response_sizes) {
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        OutputBuffer buf;
        // Read before polling: a changed counter afterwards shows that this very transmit carried
        // a response.
        const std::uint64_t responses = conn.connection_stats_snapshot().frame_tx.path_response;
        const auto t = conn.poll_transmit_packets(now, 10, buf);
        if (!t) {
            return out;
        }
        if (path_response_sizes != nullptr && conn.connection_stats_snapshot().frame_tx.path_response != responses) {
            // The response goes in the transmit's first packet.
            path_response_sizes->push_back(t->segment_size.value_or(t->size));
        }
        const std::size_t segment = t->segment_size.value_or(t->size);
        // One transmit can hold several datagrams laid end to end, with a shorter last one: size
        // 3000 with segment 1200 gives 1200, 1200 and 600.
        for (std::size_t at = 0; at < t->size; at += segment) {
            const std::size_t len = std::min(segment, t->size - at);
            out.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(at),
                             buf.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
    }
}

// Appends to `into`, so repeated calls build up the whole stream. False covers a stream that
// cannot be read as well as one that has run dry for now; only the end of the stream gives true.
bool read_ready(QuicConnection& conn, StreamId id, std::vector<std::uint8_t>& into) {
    auto cursor = conn.streams().begin_read(id, true);
    if (!cursor) {
        return false;
    }
    for (;;) {
        auto outcome = cursor->next(1 << 16);
        if (auto* chunk = std::get_if<StreamChunk>(&outcome)) {
            into.insert(into.end(), chunk->bytes.span().begin(), chunk->bytes.span().end());
            continue;
        }
        return std::holds_alternative<streams::EndOfStream>(outcome);
    }
}

InteropPair::InteropPair(const testbed::in_memory::Ngtcp2ServerOptions& options, LinkFaults faults,
                         std::shared_ptr<ClientTokenStore> tokens, std::shared_ptr<const TransportConfig> client_config)
    : client(gnutls_client(std::move(tokens), std::move(client_config))),
      now(kStart),
      faults_(faults),
      rng_(faults.seed) {
    // This flight skips through_link, so the configured faults cannot lose the datagram the server
    // is created from.
    auto first = drain_datagrams(*client, now);
    if (first.empty()) {
        error = "the client sent nothing";
        return;
    }
    server = testbed::in_memory::Ngtcp2Server::accept(first.front(), nanos(now), options, error);
    for (std::size_t i = 1; server && i < first.size(); ++i) {
        server->receive(first[i], nanos(now));
    }
}

std::uint64_t InteropPair::next_random() {
    // splitmix64: a fixed sequence per seed.
    std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::vector<std::vector<std::uint8_t>> InteropPair::through_link(std::vector<std::vector<std::uint8_t>> datagrams,
                                                                 std::optional<std::vector<std::uint8_t>>& held) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& datagram : datagrams) {
        // A rate of 0 short-circuits before the modulo and consumes no random number, so turning a
        // fault on or off shifts the later draws.
        if (faults_.loss_one_in != 0 && next_random() % faults_.loss_one_in == 0) {
            ++dropped;
            continue;
        }
        // At most one datagram per direction is held, and it leaves behind the next one that
        // survives. From A, B, C with A held, the result is B, A, C; if B is lost, it is C, A.
        // With no successor it stays held into later steps.
        if (!held && faults_.reorder_one_in != 0 && next_random() % faults_.reorder_one_in == 0) {
            ++reordered;
            held = std::move(datagram);
            continue;
        }
        out.push_back(std::move(datagram));
        if (held) {
            out.push_back(std::move(*held));
            held.reset();
        }
    }
    return out;
}

// The client's replies to this step's server datagrams travel in the same step, while the server's
// answers to those wait for the next one.
void InteropPair::step(Duration step) {
    std::vector<std::vector<std::uint8_t>> from_server;
    while (auto datagram = server->send(nanos(now))) {
        from_server.push_back(std::move(*datagram));
    }
    for (const auto& datagram : through_link(std::move(from_server), held_to_client_)) {
        deliver_datagram(*client, datagram, now);
    }
    for (const auto& datagram : through_link(drain_datagrams(*client, now, &path_response_sizes), held_to_server_)) {
        server->receive(datagram, nanos(now));
    }
    if (auto expiry = server->expiry(); expiry && *expiry <= nanos(now)) {
        server->handle_expiry(nanos(now));
    }
    // The clock jumps to the earliest of now + step and both sides' timers. With now at 5 ms, a 1
    // ms step and timers at 5.4 and 5.2 ms, it lands on 5.2. Timers not later than now are
    // ignored, so a positive step moves time forward.
    Instant next = now + step;
    if (auto timeout = client->next_connection_timeout(); timeout && *timeout > now && *timeout < next) {
        next = *timeout;
    }
    if (auto expiry = server->expiry(); expiry && *expiry > nanos(now) && *expiry < nanos(next)) {
        next = Instant::from_origin(Duration::from_nanos(*expiry));
    }
    now = next;
    if (auto timeout = client->next_connection_timeout(); timeout && *timeout <= now) {
        client->handle_connection_timeout(now);
    }
}

std::vector<std::uint8_t> InteropPair::echo_on_new_stream(const std::vector<std::uint8_t>& data, int rounds) {
    std::vector<std::uint8_t> echo;
    const auto stream = client->streams().open(Dir::Bi, true);
    if (!stream) {
        ADD_FAILURE() << "no stream credit";
        return echo;
    }
    std::size_t written = 0;
    bool finished = false;
    for (int round = 0; round < rounds; ++round) {
        if (!finished) {
            // A write may take only part of the data, or fail and count as 0, so each round
            // continues at `written`. The stream is finished only after the last byte was taken.
            written += client->streams().write(*stream, std::span(data).subspan(written), true).value_or(0);
            finished = written == data.size() && client->streams().finish(*stream).has_value();
        }
        step();
        if (read_ready(*client, *stream, echo)) {
            break;
        }
    }
    // When the rounds run out this is only the part that arrived, so a caller has to compare it
    // with what it sent.
    return echo;
}

bool InteropPair::handshake_done() const {
    return client->handshake_confirmed() && server->handshake_completed();
}

bool InteropPair::complete_handshake() {
    for (int round = 0; round < 20 && !handshake_done(); ++round) {
        step();
    }
    return handshake_done();
}

}  // namespace korvane::quic::test
