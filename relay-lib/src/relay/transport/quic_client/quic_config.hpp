// The QUIC configuration of every relay connection: the transport settings
// derived from the relay network's `quic` table, and the TLS client set-up
// with the relay session's ALPN list and a certificate verifier that accepts
// whatever certificate a relay presents.
//
// A relay is not authenticated by its certificate. GnuTLS still checks the
// CertificateVerify signature against the key the relay presented, and the
// relay proves its identity afterwards in the channel handshake, which signs
// the TLS exporter of this very connection; nothing a relay says is trusted
// before that handshake's answer verifies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic/config/transport_config.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "relay/config/quic_settings.hpp"

namespace korvane::relay::transport {

// Every relay connection asks for this server name, never the relay's host
// name.
inline constexpr std::string_view kRelayServerName = "relay";
// The oldest protocol in the list: a relay that picks it connects at the
// QUIC level but cannot complete the channel handshake.
inline constexpr std::string_view kLegacyRelayAlpn = "hq-29";

// The relay session protocols offered, in order of preference.
std::vector<std::string> build_session_alpn_list();

// The relay network's QUIC settings as they stand when no settings file
// gives them (60 s idle time-out, 5 s keep-alive, IPv4 only).
config::QuicConfig builtin_default_quic_settings();

// The transport settings of a relay connection: `connection_receive_window`
// and `send_window` are the connection's windows, everything else comes
// from `settings` (checked beforehand) or keeps the engine's default.
std::shared_ptr<const quic::TransportConfig> new_quic_transport_config(const config::QuicConfig& settings,
                                                                       std::uint32_t connection_receive_window,
                                                                       std::uint64_t send_window);

// Sets up the TLS library for the process, once, whatever the number of
// callers or threads. A refusal is a fault of the program's environment and
// stops it.
void install_crypto_provider_once();

// The server-certificate check of relay connections: any chain, any name,
// any validity period is accepted (see the header comment for what
// authenticates a relay). The handshake signature is still GnuTLS's to check.
class SkipServerVerification {
public:
    bool verify_server_certificate(const std::vector<std::vector<std::uint8_t>>& chain,
                                   std::string_view server_name) const;
    std::string debug_form() const { return "SkipServerVerification"; }

    // The verifier in the form the TLS session takes.
    quic::CertificateVerifier as_verifier() const;
};

// The QUIC client configuration of relay connections: TLS 1.3 with the
// relay ALPN list, no client certificate, `SkipServerVerification`, and the
// given transport settings.
quic::ClientSettings build_quic_client_config(std::shared_ptr<const quic::TransportConfig> transport);

// `build_quic_client_config` over the built-in settings (connection window
// 16,777,216, send window 8,388,608), unchecked.
quic::ClientSettings default_relay_client_config();

}  // namespace korvane::relay::transport
