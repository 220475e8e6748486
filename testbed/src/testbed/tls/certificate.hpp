// Test certificates made at start: a fresh ECDSA P-256 key and a certificate
// it signs itself, for any name and any validity (expired and not yet valid
// ones included), in GnuTLS certificate credentials. Used by the test relay,
// the in-memory server and tests that need a server certificate.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "testbed/tls/tls_error.hpp"

namespace korvane::testbed::tls {

struct CertificateRequest {
    // Common name and DNS name.
    std::string name = "relay";
    // Validity, relative to the moment the certificate is made.
    std::chrono::seconds valid_from = -std::chrono::hours(1);
    std::chrono::seconds valid_until = std::chrono::hours(24);
};

// Adds a new key and its self-signed certificate for `request` to `credentials`.
std::expected<void, TlsError> install_self_signed(gnutls_certificate_credentials_t credentials,
                                                  const CertificateRequest& request);

// Certificate credentials owned by the testbed.
class Credentials {
public:
    // Empty credentials: what a client that checks no certificate holds.
    static std::expected<std::shared_ptr<Credentials>, TlsError> empty();
    // Credentials holding a self-signed certificate for `request`.
    static std::expected<std::shared_ptr<Credentials>, TlsError> self_signed(const CertificateRequest& request);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    gnutls_certificate_credentials_t get() const { return credentials_; }

private:
    Credentials() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace korvane::testbed::tls
