// What one outgoing connection is started with: transport settings, the
// TLS configuration, where address-validation tokens are kept, how the
// first destination id is chosen and the QUIC version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quic/config/transport_config.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/tls/client_crypto_config.hpp"
#include "quic/tokens/client_token_store.hpp"

namespace korvane::quic {

struct ClientSettings {
    // Defaults: the default transport settings, a token cache of 256
    // servers with 2 tokens each, random 20-byte first destination ids and
    // version 1.
    explicit ClientSettings(std::shared_ptr<const QuicClientCryptoConfig> crypto);

    std::shared_ptr<const TransportConfig> transport;
    std::shared_ptr<const QuicClientCryptoConfig> client_crypto;
    std::shared_ptr<ClientTokenStore> client_token_store;
    std::function<ConnectionId()> initial_dcid_source;
    std::uint32_t version = 1;
};

}  // namespace korvane::quic
