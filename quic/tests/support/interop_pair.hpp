// Our client connection (GnuTLS) and the libngtcp2 test server, joined by
// an in-memory link on one manual clock: each step moves every datagram
// either side has to send and fires the client's timers when due.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection/quic_connection.hpp"
#include "testbed/in_memory/ngtcp2_server.hpp"

namespace korvane::quic::test {

std::uint64_t nanos(Instant t);

// A client connection with a real TLS session offering the server's ALPN.
// `config` replaces the default transport configuration, in the connection
// and in the parameters TLS announces.
std::unique_ptr<QuicConnection> gnutls_client(std::shared_ptr<ClientTokenStore> tokens = nullptr,
                                              std::shared_ptr<const TransportConfig> config = nullptr);

// Hands one received datagram to `conn`, from the path's peer address
// unless `from` says otherwise.
void deliver_datagram(QuicConnection& conn, const std::vector<std::uint8_t>& datagram, Instant now,
                      std::optional<asio::ip::udp::endpoint> from = std::nullopt);

// Everything `conn` has to send now, one datagram per entry. The sizes of
// the datagrams that carried a PATH_RESPONSE go to `path_response_sizes`.
std::vector<std::vector<std::uint8_t>> drain_datagrams(QuicConnection& conn, Instant now,
                                                       std::vector<std::size_t>* path_response_sizes = nullptr);

// Reads whatever `id` has ready into `into`; true once the stream ended.
bool read_ready(QuicConnection& conn, StreamId id, std::vector<std::uint8_t>& into);

// What the link does to datagrams, decided by a seeded generator so that
// every run is the same: drop one in `loss_one_in`, and hold one in
// `reorder_one_in` back behind the next datagram (0: never).
struct LinkFaults {
    std::uint32_t loss_one_in = 0;
    std::uint32_t reorder_one_in = 0;
    std::uint64_t seed = 1;
};

class InteropPair {
public:
    // Opens the connection: the client's first flight is accepted by a new
    // server. Empty `error` on success.
    explicit InteropPair(const testbed::in_memory::Ngtcp2ServerOptions& options = {}, LinkFaults faults = {},
                         std::shared_ptr<ClientTokenStore> tokens = nullptr,
                         std::shared_ptr<const TransportConfig> client_config = nullptr);

    // One exchange in each direction, then the clock moves on by `step`
    // (or to the client's next timer when that comes sooner) and due
    // timers fire.
    void step(Duration step = Duration::from_millis(1));
    bool handshake_done() const;
    // Steps until the handshake is done, for at most 20 rounds.
    bool complete_handshake();

    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<testbed::in_memory::Ngtcp2Server> server;
    Instant now;
    std::string error;
    std::uint64_t dropped = 0;
    std::uint64_t reordered = 0;
    // Sizes of the client's datagrams that answered a PATH_CHALLENGE.
    std::vector<std::size_t> path_response_sizes;

    // Sends `data` on a new bidirectional stream, stepping until the
    // server's echo has ended or `rounds` steps went by; the echo.
    std::vector<std::uint8_t> echo_on_new_stream(const std::vector<std::uint8_t>& data, int rounds = 200);

private:
    // The datagrams to hand over now, after the link's faults.
    std::vector<std::vector<std::uint8_t>> through_link(std::vector<std::vector<std::uint8_t>> datagrams,
                                                        std::optional<std::vector<std::uint8_t>>& held);
    std::uint64_t next_random();

    LinkFaults faults_;
    std::uint64_t rng_;
    std::optional<std::vector<std::uint8_t>> held_to_client_;
    std::optional<std::vector<std::uint8_t>> held_to_server_;
};

}  // namespace korvane::quic::test
