/*
 * Drives two TLS sessions against each other in memory, with no sockets. `run_handshake`
 * alternates between the two directions, and `pump` drains one side, feeds its output straight to
 * the other and stores new keys on the side that made them. What happened is left in the shared
 * event list and in each side's keys, error and report count.
 */
#include "support/tls_peer.hpp"

#include <stdexcept>

#include "testbed/tls/certificate.hpp"

namespace korvane::quic::test {

std::shared_ptr<TlsCredentials> self_signed_credentials(const std::string& name) {
    auto credentials = std::make_shared<TlsCredentials>();
    testbed::tls::CertificateRequest request;
    request.name = name;
    // Throws so that a test cannot go on with credentials that lack a certificate.
    if (auto installed = testbed::tls::install_self_signed(credentials->get(), request); !installed) {
        throw std::runtime_error(testbed::tls::message(installed.error()));
    }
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
        // One call may return bytes and a key change together. The bytes belong to the level
        // before the change, so they are delivered before `write_level` moves.
        auto change = from.session->produce_handshake_bytes(out);
        if (!out.empty()) {
            moved = true;
            // Logged before tampering, so the event stands even if `tamper` empties the bytes.
            events.push_back(from.name + " sends " + level_name(from.write_level));
            if (tamper) {
                tamper(from.name, from.write_level, out);
            }
            // A failed receiver is fed nothing more, which keeps its first error, while the sender
            // is still drained.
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
    // The cap ends an exchange that never falls quiet. Reaching it gives no signal, so callers
    // judge success by the sides' keys and errors.
    for (int round = 0; round < 16; ++round) {
        const bool a = pump(client, server, events, tamper);
        const bool b = pump(server, client, events, tamper);
        if (!a && !b) {
            return;
        }
    }
}

}  // namespace korvane::quic::test
