// What a finished TLS handshake tells the relay and the client: the
// negotiated application protocol, the server name the client sent, and
// keying material exported from the session.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/tls/tls_error.hpp"

namespace korvane::testbed::tls {

// The negotiated ALPN; none when the handshake settled on none.
std::optional<std::string> negotiated_alpn(gnutls_session_t session);

// The DNS server name the client's hello carried (server side); none when
// it carried none.
std::optional<std::string> requested_server_name(gnutls_session_t session);

// `size` bytes of keying material exported with `label` and `context`
// (RFC 5705 / RFC 8446 section 7.5).
std::expected<std::vector<std::uint8_t>, TlsError> export_keying_material(gnutls_session_t session,
                                                                          std::string_view label,
                                                                          std::span<const std::uint8_t> context,
                                                                          std::size_t size);

// Sets the ALPN list of a session: on a client the protocols it offers, in
// order; on a server the ones it accepts, its own order first, refusing a
// client that offers none of them. An empty list leaves ALPN out of the
// handshake.
std::expected<void, TlsError> set_alpn(gnutls_session_t session, const std::vector<std::string>& protocols,
                                       bool server);

}  // namespace korvane::testbed::tls
