/*
 * Builds a self-signed ECDSA certificate in memory and hands it to GnuTLS certificate credentials,
 * whose lifetime a shared owner manages. The owner is made empty first, then filled by the same
 * installer that other callers can use on credentials of their own. Each GnuTLS failure becomes a
 * TlsError carrying the library's text, and whatever was allocated up to then is released on the
 * way out.
 */
#include "testbed/tls/certificate.hpp"

#include <gnutls/x509.h>

#include <ctime>
#include <memory>

namespace korvane::testbed::tls {

namespace {

struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};

}  // namespace

std::expected<void, TlsError> install_self_signed(gnutls_certificate_credentials_t credentials,
                                                  const CertificateRequest& request) {
    int rc = 0;
    // Captures rc by reference, so the text is that of the call that failed last, not of the value
    // at this point.
    auto failed = [&rc] { return std::unexpected(TlsError{TlsErrorKind::Certificate, gnutls_strerror(rc)}); };
    gnutls_x509_privkey_t raw_key = nullptr;
    if ((rc = gnutls_x509_privkey_init(&raw_key)) < 0) {
        return failed();
    }
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter> key(raw_key);
    gnutls_x509_crt_t raw_certificate = nullptr;
    if ((rc = gnutls_x509_crt_init(&raw_certificate)) < 0) {
        return failed();
    }
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter> certificate(raw_certificate);
    // Read once for both ends, so the window is exactly valid_until minus valid_from: 25 hours
    // with the defaults. A valid_until of -60 s gives a certificate that expired a minute ago.
    const std::time_t now = std::time(nullptr);
    const unsigned char serial[] = {1};
    // The || chain stops at the first negative result and leaves it in rc. Order matters at the
    // end: names, times and public key must be in place before the signature, which covers them.
    // Passing the certificate as its own issuer is what makes it self-signed. The bits argument
    // carries a curve here, not a key size.
    if ((rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                           0)) < 0 ||
        (rc = gnutls_x509_crt_set_version(certificate.get(), 3)) < 0 ||
        (rc = gnutls_x509_crt_set_serial(certificate.get(), serial, sizeof serial)) < 0 ||
        (rc = gnutls_x509_crt_set_activation_time(certificate.get(), now + request.valid_from.count())) < 0 ||
        (rc = gnutls_x509_crt_set_expiration_time(certificate.get(), now + request.valid_until.count())) < 0 ||
        (rc = gnutls_x509_crt_set_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0, request.name.data(),
                                            static_cast<unsigned>(request.name.size()))) < 0 ||
        (rc = gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_DNSNAME, request.name.data(),
                                                   static_cast<unsigned>(request.name.size()), GNUTLS_FSAN_SET)) < 0 ||
        (rc = gnutls_x509_crt_set_key(certificate.get(), key.get())) < 0 ||
        (rc = gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
        return failed();
    }
    gnutls_x509_crt_t chain[] = {certificate.get()};
    // GnuTLS keeps its own copies, so both local handles may be freed on return.
    if ((rc = gnutls_certificate_set_x509_key(credentials, chain, 1, key.get())) < 0) {
        return failed();
    }
    return {};
}

std::expected<std::shared_ptr<Credentials>, TlsError> Credentials::empty() {
    std::shared_ptr<Credentials> out(new Credentials());
    // On failure the handle is set to null so that the destructor, which still runs for out, has
    // nothing to free.
    if (const int rc = gnutls_certificate_allocate_credentials(&out->credentials_); rc < 0) {
        out->credentials_ = nullptr;
        return std::unexpected(TlsError{TlsErrorKind::Certificate, gnutls_strerror(rc)});
    }
    return out;
}

std::expected<std::shared_ptr<Credentials>, TlsError> Credentials::self_signed(const CertificateRequest& request) {
    auto out = empty();
    if (!out) {
        return out;
    }
    // If this fails, out holds the last reference and frees the credentials on return.
    if (auto installed = install_self_signed((*out)->get(), request); !installed) {
        return std::unexpected(installed.error());
    }
    return out;
}

// GnuTLS sessions keep a pointer to their credentials, so this object must outlive each session
// that was given them.
Credentials::~Credentials() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

}  // namespace korvane::testbed::tls
