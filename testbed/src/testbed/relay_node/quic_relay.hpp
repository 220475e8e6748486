// The level-2 relay on real UDP: a `RelayNode` behind the level-1 test
// relay (QUIC server, TLS, stream sink and faults). Every client connection
// becomes a connection of the node once its handshake is done, every
// finished client unidirectional stream one message, every finished client
// bidirectional stream one request answered on that stream, and every
// message the node sends a unidirectional stream of the relay's. The
// level-1 scenario keeps its faults (withholding stream credit among them);
// its message handler is the node's. Two relays may be linked (their nodes,
// in process); each keeps the other's node until it goes itself, and a
// relay that goes unlinks first.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "testbed/net/address.hpp"
#include "testbed/relay/relay_error.hpp"
#include "testbed/relay/test_relay.hpp"
#include "testbed/relay_node/relay_node.hpp"
#include "testbed/server/scenario.hpp"

namespace korvane::testbed::relay_node {

struct QuicRelayOptions {
    // The node's listening port is set to the port the relay bound.
    RelayNodeOptions node;
    net::SocketAddress bind = net::SocketAddress::loopback_v4();
    server::Scenario scenario;
};

class QuicRelay {
public:
    static std::expected<std::unique_ptr<QuicRelay>, relay::RelayError> start(QuicRelayOptions options);
    ~QuicRelay();
    QuicRelay(const QuicRelay&) = delete;
    QuicRelay& operator=(const QuicRelay&) = delete;

    RelayNode& node() { return *node_; }
    relay::TestRelay& transport() { return *transport_; }
    net::SocketAddress address() const { return transport_->address(); }
    // Each relay's node the other's neighbour (`RelayNode::link`).
    static void link(QuicRelay& a, QuicRelay& b);

    class Handler;

private:
    QuicRelay() = default;

    std::shared_ptr<RelayNode> node_;
    std::shared_ptr<Handler> handler_;
    std::unique_ptr<relay::TestRelay> transport_;
    // The nodes linked to this relay's.
    std::vector<std::shared_ptr<RelayNode>> linked_;
};

}  // namespace korvane::testbed::relay_node
