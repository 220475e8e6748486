// The QUIC transport of one relay connection, shared by every view of the
// connection and every task that uses it: the relay client and its current
// QUIC connection behind one lock, so that tasks take a copy of the
// connection handle, ask whether it is still alive, or close it in order.
// The handle is absent until a connection is installed, and a transport
// made without a client never has one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quic/driver/connection_handle.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::corvat::network::connection {

class RelayTransport {
public:
    RelayTransport() = default;
    explicit RelayTransport(relay::transport::RelayQuicClient client) : client_(std::move(client)) {}
    RelayTransport(const RelayTransport&) = delete;
    RelayTransport& operator=(const RelayTransport&) = delete;

    // A copy of the current connection handle.
    std::optional<quic::driver::QuicConnectionHandle> connection() const;
    // The current connection's stable id: the same for every name a
    // connection is kept under.
    std::optional<std::uint64_t> connection_id() const;
    // A copy of the relay client as it is now (its endpoint, connection and
    // senders are shared handles), for a sender that needs the whole client;
    // none without one.
    std::shared_ptr<const relay::transport::RelayQuicClient> client() const;
    // The client's send-completion observer, without copying the client;
    // none without a client or an observer.
    std::shared_ptr<const relay::transport::SendCompletionObserver> completion_observer() const;
    // A connection is installed and has not ended.
    bool is_alive() const;
    // `close_quic_transport`: an open connection is closed with code 0 and
    // reason "closed"; a closed one or none is left alone.
    void close();

private:
    mutable std::mutex lock_;
    std::optional<relay::transport::RelayQuicClient> client_;
};

}  // namespace korvane::corvat::network::connection
