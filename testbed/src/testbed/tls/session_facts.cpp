/*
 * Reads negotiated facts out of a GnuTLS session, derives keying material from it, and sets its
 * ALPN list beforehand. ALPN must be set before the handshake; the readers are useful once the
 * hello or the handshake has been processed. Results are copied out, so they stay valid after the
 * session is gone.
 */
#include "testbed/tls/session_facts.hpp"

namespace korvane::testbed::tls {

std::optional<std::string> negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0 || protocol.data == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

std::optional<std::string> requested_server_name(gnutls_session_t session) {
    // The size goes in as the buffer's capacity and comes back as the name's length. A DNS name
    // has at most 253 characters, so it fits; a longer value makes the call fail and counts as
    // none.
    std::string name(256, '\0');
    std::size_t size = name.size();
    unsigned type = 0;
    if (gnutls_server_name_get(session, name.data(), &size, &type, 0) != 0 || type != GNUTLS_NAME_DNS) {
        return std::nullopt;
    }
    name.resize(size);
    // GnuTLS counts the terminating zero.
    if (!name.empty() && name.back() == '\0') {
        name.pop_back();
    }
    return name;
}

// Returns exactly size bytes or an error, never a shorter result.
std::expected<std::vector<std::uint8_t>, TlsError> export_keying_material(gnutls_session_t session,
                                                                          std::string_view label,
                                                                          std::span<const std::uint8_t> context,
                                                                          std::size_t size) {
    std::vector<std::uint8_t> out(size);
    const int rc =
        gnutls_prf_rfc5705(session, label.size(), label.data(), context.size(),
                           reinterpret_cast<const char*>(context.data()), size, reinterpret_cast<char*>(out.data()));
    if (rc < 0) {
        return std::unexpected(TlsError{TlsErrorKind::Exporter, gnutls_strerror(rc)});
    }
    return out;
}

std::expected<void, TlsError> set_alpn(gnutls_session_t session, const std::vector<std::string>& protocols,
                                       bool server) {
    if (protocols.empty()) {
        return {};
    }
    // These entries only point into protocols, which must stay unchanged until the call below
    // returns. The const_cast is needed because the datum type has no const pointer.
    std::vector<gnutls_datum_t> data;
    data.reserve(protocols.size());
    for (const auto& protocol : protocols) {
        // GnuTLS copies the names.
        data.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                                      static_cast<unsigned>(protocol.size())});
    }
    // A client goes on when the server picks none; a server refuses a client
    // that offers none of its protocols.
    const unsigned flags = server ? GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE : 0;
    // With server precedence, a server list of a, b and a client offer of b, a settles on a.
    const int rc = gnutls_alpn_set_protocols(session, data.data(), static_cast<unsigned>(data.size()), flags);
    if (rc < 0) {
        return std::unexpected(TlsError{TlsErrorKind::Session, gnutls_strerror(rc)});
    }
    return {};
}

}  // namespace korvane::testbed::tls
