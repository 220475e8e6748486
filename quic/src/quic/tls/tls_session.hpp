// The TLS 1.3 handshake as the QUIC connection sees it: handshake bytes in
// and out per encryption level, the keys each level brings, the peer's
// transport parameters, the negotiated protocol and the exporter. The
// connection reaches TLS only through this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/coding/byte_writer.hpp"
#include "quic/errors/transport_error.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/params/transport_parameters.hpp"
#include "quic/protection/key_schedule.hpp"

namespace korvane::quic {

// Where handshake bytes travel: CRYPTO frames of the Initial, Handshake and
// 1-RTT packet-number spaces.
enum class EncryptionLevel : std::uint8_t { Initial, Handshake, Application };

struct HandshakeData {
    std::optional<std::vector<std::uint8_t>> protocol;  // the negotiated ALPN
    std::optional<std::string> server_name;             // on a server
};

// New keys the handshake moved to, and for which level.
struct KeyChange {
    EncryptionLevel level = EncryptionLevel::Handshake;
    Keys keys;
};

struct ExportError {
    std::string message;
};

class TlsSession {
public:
    virtual ~TlsSession() = default;

    virtual Keys derive_initial_keys(const ConnectionId& dst_cid, EndpointSide side) const = 0;
    virtual std::optional<HandshakeData> negotiated_handshake_data() const = 0;
    // DER certificates, the peer's own first.
    virtual std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain() const = 0;
    // Early data is never used: always none.
    virtual std::optional<Keys> zero_rtt_keys() const = 0;
    virtual std::optional<bool> zero_rtt_accepted() const = 0;
    virtual bool handshake_in_progress() const = 0;
    // Hands received handshake bytes of `level` to TLS. True exactly once:
    // when the handshake data (the protocol) first becomes available.
    virtual std::expected<bool, TransportError> feed_handshake_bytes(EncryptionLevel level,
                                                                     std::span<const std::uint8_t> bytes) = 0;
    virtual std::optional<std::expected<TransportParameters, TransportError>> peer_transport_parameters() const = 0;
    // Appends the handshake bytes TLS wants to send, up to the next key
    // change, and returns that change when one was reached.
    virtual std::optional<KeyChange> produce_handshake_bytes(OutputBuffer& out) = 0;
    // The packet keys of the next 1-RTT phase; none before 1-RTT keys exist.
    virtual std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_phase_packet_keys() = 0;
    virtual bool retry_tag_valid(const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> payload) const = 0;
    virtual std::expected<void, ExportError> export_keying_material(std::span<std::uint8_t> out,
                                                                    std::span<const std::uint8_t> label,
                                                                    std::span<const std::uint8_t> context) const = 0;
};

}  // namespace korvane::quic
