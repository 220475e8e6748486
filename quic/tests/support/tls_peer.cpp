#include "support/tls_peer.hpp"

#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace korvane::quic::test {

std::shared_ptr<TlsCredentials> self_signed_credentials(const std::string& name) {
    auto check = [](int rc) {
        if (rc < 0) {
            throw std::runtime_error(gnutls_strerror(rc));
        }
    };
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    check(gnutls_x509_privkey_init(&key));
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    check(gnutls_x509_crt_init(&crt));
    check(gnutls_x509_crt_set_version(crt, 3));
    const unsigned char serial[] = {1};
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)));
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600));
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400));
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        static_cast<unsigned>(name.size())));
    check(gnutls_x509_crt_set_key(crt, key));
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0));
    auto credentials = std::make_shared<TlsCredentials>();
    check(gnutls_certificate_set_x509_key(credentials->get(), &crt, 1, key));
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return credentials;
}

std::string level_name(EncryptionLevel level) {
    switch (level) {
        case EncryptionLevel::Initial: return "Initial";
        case EncryptionLevel::Handshake: return "Handshake";
        case EncryptionLevel::Application: return "Application";
    }
    return "?";
}

namespace {

// Moves everything `from` has to send to `to`; true when anything moved.
bool pump(HandshakeSide& from, HandshakeSide& to, std::vector<std::string>& events, const Tamper& tamper) {
    bool moved = false;
    for (;;) {
        OutputBuffer out;
        auto change = from.session->produce_handshake_bytes(out);
        if (!out.empty()) {
            moved = true;
            events.push_back(from.name + " sends " + level_name(from.write_level));
            if (tamper) {
                tamper(from.name, from.write_level, out);
            }
            if (!to.error) {
                auto fed = to.session->feed_handshake_bytes(from.write_level, out);
                if (!fed) {
                    to.error = fed.error();
                } else if (*fed) {
                    ++to.data_reports;
                }
            }
        }
        if (!change) {
            return moved;
        }
        moved = true;
        events.push_back(from.name + " keys " + level_name(change->level));
        from.write_level = change->level;
        if (change->level == EncryptionLevel::Handshake) {
            from.handshake_keys = std::move(change->keys);
        } else {
            from.one_rtt_keys = std::move(change->keys);
        }
    }
}

}  // namespace

void run_handshake(HandshakeSide& client, HandshakeSide& server, std::vector<std::string>& events,
                   const Tamper& tamper) {
    for (int round = 0; round < 16; ++round) {
        const bool a = pump(client, server, events, tamper);
        const bool b = pump(server, client, events, tamper);
        if (!a && !b) {
            return;
        }
    }
}

}  // namespace korvane::quic::test
