// Our client connection started through an `Endpoint`, and the libngtcp2
// test server, joined by an in-memory link on one manual clock. Every
// datagram from the server goes through the endpoint's datagram handling
// and reaches the connection only when the endpoint routes it there; every
// update the connection emits goes to the endpoint, and what the endpoint
// answers goes back to the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "testbed/in_memory/ngtcp2_server.hpp"

namespace korvane::quic::test {

class EndpointPair {
public:
    // The server's address as the client sees it.
    static const asio::ip::udp::endpoint kServerAddress;

    // `generator` replaces the endpoint's default id generator when set.
    explicit EndpointPair(const testbed::in_memory::Ngtcp2ServerOptions& options = {},
                          LocalIdGeneratorFactory generator = nullptr);

    // One exchange in each direction, then the clock moves on by `step` (or
    // to the client's next timer when that comes sooner) and due timers
    // fire.
    void step(Duration step = Duration::from_millis(1));
    bool handshake_done() const;
    // Steps until the handshake is done, for at most 20 rounds.
    bool complete_handshake();

    // Hands one datagram from the server's address to the endpoint and
    // delivers what it routes; true when it reached the connection.
    bool deliver_from_server(const std::vector<std::uint8_t>& datagram);
    // Moves the connection's queued updates to the endpoint and the
    // endpoint's answers back.
    void pump_endpoint_updates();

    std::unique_ptr<Endpoint> endpoint;
    ConnectionIndex index;
    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<testbed::in_memory::Ngtcp2Server> server;
    Instant now;
    std::string error;
    // Destination ids of the server datagrams routed to the connection.
    std::vector<ConnectionId> routed_dst_ids;
    // Server datagrams the endpoint did not route to the connection.
    std::uint64_t unrouted = 0;
    bool drained = false;
    // Every update the connection handed to the endpoint, in order.
    std::vector<EndpointUpdate> updates;
    // A local id the peer retired, as the endpoint saw it.
    struct Retirement {
        LocalIdRetired event;
        // The id the endpoint held under that sequence number, if any.
        std::optional<ConnectionId> id;
        // The ids the endpoint issued in its place.
        std::optional<NewLocalIds> replacement;
    };
    std::vector<Retirement> retirements;
};

}  // namespace korvane::quic::test
