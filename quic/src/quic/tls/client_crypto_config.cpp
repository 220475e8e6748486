/*
 * Decides whether a client connection may start and creates its TLS session. The factory turns
 * away settings without the AES-128-GCM suite before a configuration exists. For each connection
 * the version is mapped to a flavour and the server name checked first, so a bad argument comes
 * back as an error before any GnuTLS state is built.
 */
#include "quic/tls/client_crypto_config.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>

namespace korvane::quic {

bool valid_server_name(std::string_view name) {
    asio::error_code ec;
    asio::ip::make_address(std::string(name), ec);
    if (!ec) {
        return true;
    }
    // One trailing dot is accepted: "a.b." is checked as "a.b", while "." becomes empty and is
    // refused.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        const bool label_ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
                              std::ranges::all_of(label, [](char c) {
                                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '_';
                              });
        if (!label_ok) {
            return false;
        }
        // Stepping past the dot also ends the loop after the last label: for "a.b" start goes 0,
        // 2, 4, and 4 exceeds the size 3. In "a..b" the middle label is empty, so the name fails.
        start = dot + 1;
    }
    return true;
}

std::expected<std::unique_ptr<TlsSession>, QuicConnectError> QuicClientCryptoConfig::start_client_session(
    std::uint32_t version, std::string_view server_name, const TransportParameters& local_params) const {
    const auto flavour = flavour_of(version);
    if (!flavour) {
        return std::unexpected(QuicConnectError::unsupported_version());
    }
    if (!valid_server_name(server_name)) {
        return std::unexpected(QuicConnectError::invalid_server_name(std::string(server_name)));
    }
    return new_gnutls_session(EndpointSide::Client, *flavour, settings_, server_name, local_params);
}

std::expected<std::shared_ptr<const QuicClientCryptoConfig>, NoInitialCipherSuite> new_quic_client_crypto_config(
    TlsSessionSettings settings) {
    if (std::ranges::find(settings.cipher_suites, CipherSuite::Aes128GcmSha256) == settings.cipher_suites.end()) {
        return std::unexpected(NoInitialCipherSuite{});
    }
    return std::make_shared<const QuicClientCryptoConfig>(std::move(settings));
}

}  // namespace korvane::quic
