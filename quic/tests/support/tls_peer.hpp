// Test glue for in-memory TLS handshakes: a self-signed server certificate
// made in-process, and a pump that moves handshake bytes between two
// sessions level by level, as two QUIC connections would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quic/tls/gnutls_session.hpp"

namespace korvane::quic::test {

// Credentials holding a fresh self-signed ECDSA certificate for `name`.
std::shared_ptr<TlsCredentials> self_signed_credentials(const std::string& name);

struct HandshakeSide {
    std::string name;
    std::unique_ptr<TlsSession> session;
    EncryptionLevel write_level = EncryptionLevel::Initial;
    std::optional<Keys> handshake_keys;
    std::optional<Keys> one_rtt_keys;
    std::optional<TransportError> error;
    int data_reports = 0;
};

// Runs both sides until neither has anything to send. `events` records the
// order: "client sends Initial", "client keys Handshake", ...
// `tamper` may change bytes on their way (side name, level, bytes).
using Tamper = std::function<void(const std::string&, EncryptionLevel, std::vector<std::uint8_t>&)>;
void run_handshake(HandshakeSide& client, HandshakeSide& server, std::vector<std::string>& events,
                   const Tamper& tamper = {});

std::string level_name(EncryptionLevel level);

}  // namespace korvane::quic::test
