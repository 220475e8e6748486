#include "corvat/network/connection/relay_transport.hpp"

namespace korvane::corvat::network::connection {

std::optional<quic::driver::QuicConnectionHandle> RelayTransport::connection() const {
    std::lock_guard guard(lock_);
    if (!client_) return std::nullopt;
    return client_->connection;
}

std::optional<std::uint64_t> RelayTransport::connection_id() const {
    std::lock_guard guard(lock_);
    if (!client_ || !client_->connection) return std::nullopt;
    return client_->connection->stable_connection_id();
}

std::shared_ptr<const relay::transport::RelayQuicClient> RelayTransport::client() const {
    std::lock_guard guard(lock_);
    if (!client_) return nullptr;
    return std::make_shared<const relay::transport::RelayQuicClient>(*client_);
}

bool RelayTransport::is_alive() const {
    std::lock_guard guard(lock_);
    return client_ && relay::transport::relay_connection_is_open(*client_);
}

std::shared_ptr<const relay::transport::SendCompletionObserver> RelayTransport::completion_observer() const {
    std::lock_guard guard(lock_);
    if (!client_) return nullptr;
    return client_->completion_observer;
}

void RelayTransport::close() {
    std::lock_guard guard(lock_);
    if (client_) relay::transport::close_quic_transport(*client_);
}

}  // namespace korvane::corvat::network::connection
