// The client side's TLS configuration for QUIC: built once from the TLS
// settings (refused when they lack TLS_AES_128_GCM_SHA256, which every
// Initial packet uses), then asked for one TLS session per connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string_view>

#include "quic/errors/connect_error.hpp"
#include "quic/tls/gnutls_session.hpp"

namespace korvane::quic {

// The settings offer no TLS_AES_128_GCM_SHA256.
struct NoInitialCipherSuite {
    std::string to_string() const { return "no initial cipher suite found"; }
};

class QuicClientCryptoConfig {
public:
    explicit QuicClientCryptoConfig(TlsSessionSettings settings) : settings_(std::move(settings)) {}

    // Fails with `UnsupportedVersion` for a version this engine does not
    // speak and with `InvalidServerName` for a name that is neither a DNS
    // name nor an IP address.
    std::expected<std::unique_ptr<TlsSession>, QuicConnectError> start_client_session(
        std::uint32_t version, std::string_view server_name, const TransportParameters& local_params) const;

    const TlsSessionSettings& settings() const { return settings_; }

private:
    TlsSessionSettings settings_;
};

std::expected<std::shared_ptr<const QuicClientCryptoConfig>, NoInitialCipherSuite> new_quic_client_crypto_config(
    TlsSessionSettings settings);

// A DNS name (letters, digits, hyphens and underscores in dot-separated
// labels of 1 to 63 characters, 253 at most in all) or an IP literal.
bool valid_server_name(std::string_view name);

}  // namespace korvane::quic
