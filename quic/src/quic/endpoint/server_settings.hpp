// What an endpoint needs to answer connection attempts as a server: the
// Initial keys for an attempt, the token checks, the limits on pending
// attempts and the settings accepted connections would run with. An
// endpoint without them only makes outgoing connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quic/config/transport_config.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/protection/packet_key.hpp"
#include "quic/tokens/address_validation_token.hpp"

namespace korvane::quic {

class ServerCrypto {
public:
    virtual ~ServerCrypto() = default;
    // The server's Initial keys for a client's first destination id; none
    // when the version is not served.
    virtual std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const = 0;
};

struct ServerSettings {
    std::shared_ptr<const ServerCrypto> server_crypto;
    TokenValidationSettings tokens;
    // Pending attempts at most.
    std::size_t incoming_limit = 0;
    // Bytes of later datagrams held for one pending attempt, and for all.
    std::uint64_t incoming_buffer_limit = 0;
    std::uint64_t incoming_buffer_total_limit = 0;
    std::shared_ptr<const TransportConfig> transport;
    ServerConnectionSettings connection;
};

}  // namespace korvane::quic
