// A TLS session for connection tests that plays a fixed script: real
// Initial keys, a client hello of chosen bytes on the first call, and no
// handshake progress after that.
#pragma once

#include <vector>

#include "quic/protection/key_schedule.hpp"
#include "quic/tls/tls_session.hpp"

namespace korvane::quic::test {

// Several answers are fixed so that the connection under test stays in its handshake; the parts a
// test can steer are the hello bytes and `retry_tags_valid`.
class ScriptedTlsSession final : public TlsSession {
public:
    // The hello is passed on without being parsed. With an empty vector even the first
    // `produce_handshake_bytes` call yields nothing.
    explicit ScriptedTlsSession(std::vector<std::uint8_t> hello = std::vector<std::uint8_t>(280, 0x16))
        : hello_(std::move(hello)) {}

    Keys derive_initial_keys(const ConnectionId& dst_cid, EndpointSide side) const override {
        // The `quic::` qualifier is needed: an unqualified call would find this member, which
        // hides the free function and takes two arguments.
        return quic::derive_initial_keys(QuicFlavour::V1, dst_cid, side);
    }
    std::optional<HandshakeData> negotiated_handshake_data() const override { return std::nullopt; }
    std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain() const override {
        return std::nullopt;
    }
    std::optional<Keys> zero_rtt_keys() const override { return std::nullopt; }
    std::optional<bool> zero_rtt_accepted() const override { return std::nullopt; }
    bool handshake_in_progress() const override { return true; }
    // Drops the peer's bytes and reports neither new data nor an error, whatever the level.
    std::expected<bool, TransportError> feed_handshake_bytes(EncryptionLevel, std::span<const std::uint8_t>) override {
        return false;
    }
    std::optional<std::expected<TransportParameters, TransportError>> peer_transport_parameters() const override {
        return std::nullopt;
    }
    std::optional<KeyChange> produce_handshake_bytes(OutputBuffer& out) override {
        // Appends, so bytes already in `out` survive. Clearing `hello_` afterwards is what limits
        // the hello to one call, and the empty return means no key change.
        out.insert(out.end(), hello_.begin(), hello_.end());
        hello_.clear();
        return std::nullopt;
    }
    // Each call hands out the keys of one more 1-RTT phase.
    std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_phase_packet_keys() override {
        // Counted before use, so the first call fills the secret with 0x81 and the second with
        // 0x82. Both halves of the pair come from the same secret. The cast wraps, so secrets
        // repeat after 256 phases.
        ++phases_handed_out;
        std::array<std::uint8_t, 32> secret{};
        secret.fill(static_cast<std::uint8_t>(0x80 + phases_handed_out));
        return KeyPair<std::unique_ptr<PacketKey>>{make_packet_key(AeadAlgorithm::Aes128Gcm, secret),
                                                   make_packet_key(AeadAlgorithm::Aes128Gcm, secret)};
    }
    int phases_handed_out = 0;
    // Whether Retry integrity tags check out.
    bool retry_tags_valid = false;
    // The tag is not computed; the flag alone decides.
    bool retry_tag_valid(const ConnectionId&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>) const override {
        return retry_tags_valid;
    }
    std::expected<void, ExportError> export_keying_material(std::span<std::uint8_t>, std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>) const override {
        return std::unexpected(ExportError{"not available"});
    }

private:
    // Empty once the hello has been handed out.
    std::vector<std::uint8_t> hello_;
};

}  // namespace korvane::quic::test
