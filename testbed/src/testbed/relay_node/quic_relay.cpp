#include "testbed/relay_node/quic_relay.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "relay/api/channel_binding.hpp"
#include "testbed/net/net_error.hpp"
#include "testbed/net/udp_socket.hpp"

namespace korvane::testbed::relay_node {

// Connection ordinals of the QUIC relay to connections of the node.
class QuicRelay::Handler final : public server::MessageHandler {
public:
    explicit Handler(std::shared_ptr<RelayNode> node) : node_(std::move(node)) {}

    void on_connection(std::size_t ordinal, gnutls_session_t session, server::MessageSender send) override {
        const ConnectionId id =
            node_->accept_client(std::make_shared<api::GnutlsBindingSource>(session), std::move(send));
        const std::lock_guard guard(lock_);
        ids_[ordinal] = id;
    }

    void on_exchange(std::size_t ordinal, server::ExchangeSender exchange) override {
        const auto id = find(ordinal);
        if (id) node_->set_exchange(*id, std::move(exchange));
    }

    void on_message(std::size_t ordinal, std::vector<std::uint8_t> message) override {
        const auto id = find(ordinal);
        if (id) node_->receive(*id, message, session::SessionClock::now());
    }

    void on_request(std::size_t ordinal, std::vector<std::uint8_t> request, server::RequestReply reply) override {
        const auto id = find(ordinal);
        if (id) node_->receive_request(*id, request, session::SessionClock::now(), std::move(reply));
    }

    void on_closed(std::size_t ordinal) override {
        const auto id = find(ordinal);
        if (id) node_->close(*id);
    }

private:
    std::optional<ConnectionId> find(std::size_t ordinal) const {
        const std::lock_guard guard(lock_);
        const auto found = ids_.find(ordinal);
        if (found == ids_.end()) return std::nullopt;
        return found->second;
    }

    std::shared_ptr<RelayNode> node_;
    mutable std::mutex lock_;
    std::map<std::size_t, ConnectionId> ids_;
};

std::expected<std::unique_ptr<QuicRelay>, relay::RelayError> QuicRelay::start(QuicRelayOptions options) {
    std::unique_ptr<QuicRelay> out(new QuicRelay());
    // The node announces the port clients reach it on; an ephemeral port is
    // known only once bound, so the relay binds first with no handler and
    // the node takes the port from the bound address.
    if (options.bind.port() == 0) {
        auto probe = net::UdpSocket::bind(options.bind);
        if (!probe)
            return std::unexpected(relay::RelayError{relay::RelayErrorKind::Setup, net::message(probe.error())});
        options.bind = probe->local_address();
    }
    options.node.listening_port = options.bind.port();
    out->node_ = std::make_shared<RelayNode>(std::move(options.node));
    out->handler_ = std::make_shared<Handler>(out->node_);
    options.scenario.messages = out->handler_;
    options.scenario.bidi = server::BidiBehaviour::Request;
    // The relay writes its streams to a client one after another, so that
    // what it forwards reaches the next hop in the order it came. Taken in
    // turn, the streams it forwarded side by side finished together and out
    // of that order.
    options.scenario.stream_order = connection::StreamOrder::OneAfterAnother;
    auto transport = relay::TestRelay::start(relay::RelayOptions{std::move(options.scenario), options.bind, {}});
    if (!transport) return std::unexpected(std::move(transport.error()));
    out->transport_ = std::move(*transport);
    return out;
}

void QuicRelay::link(QuicRelay& a, QuicRelay& b) {
    RelayNode::link(*a.node_, *b.node_);
    a.linked_.push_back(b.node_);
    b.linked_.push_back(a.node_);
}

QuicRelay::~QuicRelay() {
    for (const auto& peer : linked_)
        RelayNode::unlink(*node_, *peer);
    transport_.reset();  // its thread stops before the node goes
}

}  // namespace korvane::testbed::relay_node
