// Our client connection (GnuTLS) and the libngtcp2 test server, joined by
// an in-memory link on one manual clock: each step moves every datagram
// either side has to send and fires the client's timers when due.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/quic_connection.hpp"
#include "support/ngtcp2_server.hpp"

namespace korvane::quic::test {

std::uint64_t nanos(Instant t);

// A client connection with a real TLS session offering the server's ALPN.
std::unique_ptr<QuicConnection> gnutls_client();

// Hands one received datagram to `conn`.
void deliver_datagram(QuicConnection& conn, const std::vector<std::uint8_t>& datagram, Instant now);

// Everything `conn` has to send now, one datagram per entry.
std::vector<std::vector<std::uint8_t>> drain_datagrams(QuicConnection& conn, Instant now);

class InteropPair {
public:
    // Opens the connection: the client's first flight is accepted by a new
    // server. Empty `error` on success.
    explicit InteropPair(const Ngtcp2ServerOptions& options = {});

    // One exchange in each direction, then the clock moves on by `step`
    // (or to the client's next timer when that comes sooner) and due
    // timers fire.
    void step(Duration step = Duration::from_millis(1));
    bool handshake_done() const;

    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<Ngtcp2Server> server;
    Instant now;
    std::string error;
};

}  // namespace korvane::quic::test
