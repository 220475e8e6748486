// The TLS session over GnuTLS's QUIC hooks: GnuTLS runs the TLS 1.3
// handshake without a record layer; this adapter hands it the bytes of each
// encryption level, collects what it wants to send and the secrets it
// derives (as an ordered queue, so bytes and key changes keep their order),
// carries the transport-parameters extension and turns TLS failures into
// QUIC transport errors.
//
// Beyond what GnuTLS checks by itself it enforces: TLS 1.3 only, no
// middlebox-compatibility records, a negotiated application protocol when
// one was offered, and no TLS KeyUpdate (QUIC updates keys its own way).
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/tls/tls_session.hpp"

namespace korvane::quic {

enum class CipherSuite : std::uint8_t { Aes128GcmSha256, Aes256GcmSha384, ChaCha20Poly1305Sha256 };

// Decides whether the server's certificate chain (DER, leaf first) is
// acceptable for the name the client asked for.
using CertificateVerifier =
    std::function<bool(const std::vector<std::vector<std::uint8_t>>& chain, std::string_view server_name)>;

// Accepts any certificate. Only for peers that are authenticated by other
// means once the handshake is done (the relay channel is bound to the TLS
// exporter and checked against the relay's identity).
CertificateVerifier accept_any_certificate();

// Shared GnuTLS certificate credentials.
class TlsCredentials {
public:
    TlsCredentials();
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    gnutls_certificate_credentials_t get() const { return credentials_; }

private:
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

struct TlsSessionSettings {
    std::vector<std::string> alpn_protocols;
    std::vector<CipherSuite> cipher_suites{CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256};
    std::shared_ptr<TlsCredentials> credentials;
    // Client only; required there.
    CertificateVerifier verifier;
};

// Creates the GnuTLS session of one connection. The caller has checked the
// version and the server name. A failure to set up the TLS library is a
// program fault.
std::unique_ptr<TlsSession> new_gnutls_session(EndpointSide side, QuicFlavour flavour,
                                               const TlsSessionSettings& settings, std::string_view server_name,
                                               const TransportParameters& local_params);

}  // namespace korvane::quic
