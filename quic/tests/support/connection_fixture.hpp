// Builds engine connections for tests: a client (or server) connection
// with a scripted TLS session, the default transport configuration and a
// manual clock.
#pragma once

#include <array>
#include <memory>

#include "quic/connection/quic_connection.hpp"
#include "quic/protection/key_schedule.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "support/scripted_tls.hpp"

namespace korvane::quic::test {

inline const Instant kStart = Instant::from_origin(Duration::from_secs(1000));

inline ConnectionId cid(std::uint8_t fill, std::size_t length = 8) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(fill);
    return ConnectionId(std::span<const std::uint8_t>(bytes.data(), length));
}

inline SentPacketRecord sent_packet(Instant sent, bool ack_eliciting, std::uint16_t size) {
    SentPacketRecord r;
    r.time_sent = sent;
    r.size = size;
    r.ack_eliciting = ack_eliciting;
    return r;
}

inline std::shared_ptr<TransportConfig> test_transport_config() {
    return std::make_shared<TransportConfig>(*default_transport_configuration());
}

inline ConnectionParams connection_params(std::shared_ptr<const TransportConfig> config,
                                          ConnectionSideData side = ClientSideData{"relay", nullptr},
                                          std::uint8_t seed = 7) {
    ConnectionParams p;
    p.endpoint_config = endpoint_test_settings();
    p.transport_config = std::move(config);
    p.side = std::move(side);
    p.initial_dst_cid = cid(0xd1);
    p.local_cid = cid(0x1c);
    p.remote_cid = cid(0xd1);
    p.remote = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433);
    p.tls = std::make_unique<ScriptedTlsSession>();
    p.local_id_length = 8;
    p.now = kStart;
    p.seed.fill(seed);
    return p;
}

// A traffic secret of 32 copies of one byte.
inline std::array<std::uint8_t, 32> secret(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
}

// 1-RTT keys of phase 0 from the two secrets, and those of phase 1 after them.
inline void install_one_rtt_secrets(QuicConnection& conn, std::span<const std::uint8_t> local,
                                    std::span<const std::uint8_t> remote) {
    conn.install_one_rtt_keys(
        keys_from_secrets(AeadAlgorithm::Aes128Gcm, local, remote),
        PacketKeyPair{make_packet_key(AeadAlgorithm::Aes128Gcm, next_phase_secret(AeadAlgorithm::Aes128Gcm, local)),
                      make_packet_key(AeadAlgorithm::Aes128Gcm, next_phase_secret(AeadAlgorithm::Aes128Gcm, remote))});
}

inline std::unique_ptr<QuicConnection> client_connection(
    std::shared_ptr<const TransportConfig> config = default_transport_configuration(), std::uint8_t seed = 7) {
    return std::make_unique<QuicConnection>(
        connection_params(std::move(config), ClientSideData{"relay", nullptr}, seed));
}

}  // namespace korvane::quic::test
