// An established connection for the QUIC benchmarks: scripted TLS with
// only Initial keys, a congestion controller that never holds data back, and
// fixed 1-RTT secrets, so that two of them (client and server) can talk.
#pragma once

#include <any>
#include <array>
#include <memory>

#include "quic/connection/quic_connection.hpp"
#include "quic/protection/key_schedule.hpp"

namespace korvane::quic::bench {

// Only the Initial keys; the benchmark installs the rest itself.
class BenchTls final : public TlsSession {
public:
    // The namespace must be written out, since the plain name would find this member first and not
    // the free function.
    Keys derive_initial_keys(const ConnectionId& dst, EndpointSide side) const override {
        return korvane::quic::derive_initial_keys(QuicFlavour::V1, dst, side);
    }
    std::optional<HandshakeData> negotiated_handshake_data() const override { return std::nullopt; }
    // The empty braces make an empty optional here, not a chain with no certificates.
    std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain() const override { return {}; }
    std::optional<Keys> zero_rtt_keys() const override { return std::nullopt; }
    std::optional<bool> zero_rtt_accepted() const override { return std::nullopt; }
    bool handshake_in_progress() const override { return false; }
    // Handshake bytes are ignored without an error.
    std::expected<bool, TransportError> feed_handshake_bytes(EncryptionLevel, std::span<const std::uint8_t>) override {
        return false;
    }
    // TLS never supplies the peer's limits; established_connection() applies them to the streams
    // directly.
    std::optional<std::expected<TransportParameters, TransportError>> peer_transport_parameters() const override {
        return std::nullopt;
    }
    std::optional<KeyChange> produce_handshake_bytes(OutputBuffer&) override { return std::nullopt; }
    // No keys follow from TLS: the 1-RTT keys are those established_connection() installs.
    std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_phase_packet_keys() override { return std::nullopt; }
    bool retry_tag_valid(const ConnectionId&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>) const override {
        return false;
    }
    std::expected<void, ExportError> export_keying_material(std::span<std::uint8_t>, std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>) const override {
        return std::unexpected(ExportError{"none"});
    }
};

// A controller that never holds data back, so the benchmark measures the
// engine alone.
class OpenController final : public congestion::CongestionController {
public:
    congestion::PacingRate pacing_rate() const override { return std::nullopt; }
    void on_poll(Instant) override {}
    void reset() override {}
    void on_ack_received(const congestion::AckSummary&) override {}
    void on_packet_sent(Instant, std::uint64_t, std::uint64_t) override {}
    congestion::SendRecord record_packet_sent(Instant, std::uint16_t) override { return {}; }
    void on_cwnd_limited() override {}
    void on_app_limited(std::uint64_t) override {}
    void on_packet_acked(Instant, Instant, std::uint64_t, std::uint64_t, congestion::PacketSpace,
                         const std::optional<congestion::SendRecord>&) override {}
    void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>) override {}
    void on_congestion_event(Instant, Instant, bool, bool, std::uint64_t, std::uint64_t, congestion::PacketSpace,
                             const std::optional<congestion::LostPacket>&) override {}
    bool on_packet_lost(const congestion::LostPacket&, Instant) override { return true; }
    void on_spurious_congestion_event() override {}
    void on_mtu_update(std::uint16_t) override {}
    void on_ack_frequency(std::uint64_t, Duration) override {}
    // Far more than can ever be in flight, yet half the maximum, so adding a byte count to it does
    // not wrap around.
    std::uint64_t window() const override { return UINT64_MAX / 2; }
    congestion::ControllerMetrics metrics() const override { return {}; }
    // The controller has no state, so a new one is as good as a copy.
    std::unique_ptr<CongestionController> clone_box() const override { return std::make_unique<OpenController>(); }
    std::uint64_t initial_window() const override { return 1u << 30; }
    // std::any holds only copyable values, which a unique_ptr is not, so ownership moves into a
    // shared_ptr. A reader must any_cast to std::shared_ptr<CongestionController>, exactly that
    // type.
    std::any into_any(std::unique_ptr<CongestionController> self) const override {
        return std::any(std::shared_ptr<CongestionController>(std::move(self)));
    }
    void on_inflight_decrease(std::uint16_t) override {}
};

class OpenFactory final : public congestion::ControllerFactory {
public:
    std::unique_ptr<congestion::CongestionController> build(Instant, std::uint16_t) const override {
        return std::make_unique<OpenController>();
    }
};

// The connections start at this made-up time and not at the real clock, so callers should pass
// times counted on from it.
inline const Instant kStart = Instant::from_origin(Duration::from_secs(1000));

// `server`: the receiving side of a sender built the other way, with the
// two 1-RTT secrets swapped.
inline std::unique_ptr<QuicConnection> established_connection(bool server = false) {
    // A copy of the defaults, so that the changes below do not reach other users of the default
    // configuration.
    auto config = std::make_shared<TransportConfig>(*default_transport_configuration());
    config->congestion_controller_factory = std::make_shared<OpenFactory>();
    config->initial_mtu = 1452;
    // Without discovery there are no probes for a larger size, so packet sizes stay at the 1,452
    // set above.
    config->mtu_discovery.reset();
    ConnectionParams p;
    std::array<std::uint8_t, 64> reset_key{};
    reset_key.fill(0x5a);
    p.endpoint_config = std::make_shared<EndpointSettings>(std::make_shared<const HmacKey>(reset_key));
    p.transport_config = config;
    if (server) {
        p.side = ServerSideData{};
    } else {
        p.side = ClientSideData{"relay", nullptr};
    }
    std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
    // Both sides use one ID for everything, so a client and a server built separately already
    // address each other correctly without exchanging IDs.
    p.initial_dst_cid = p.local_cid = p.remote_cid = ConnectionId(id);
    p.remote = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433);
    p.tls = std::make_unique<BenchTls>();
    // Must equal the size of the ID array: a 1-RTT packet's short header does not carry the ID's
    // length, so the receiver has to know it.
    p.local_id_length = 8;
    p.now = kStart;
    auto conn = std::make_unique<QuicConnection>(std::move(p));
    // The handshake is skipped, so the Initial space is closed by hand: first its keys go, then
    // whatever the constructor may have queued there, which could no longer be sealed and sent.
    conn->drop_packet_space_keys(kStart, PacketNumberSpace::Initial);
    conn->space(PacketNumberSpace::Initial).pending = FramesToResend{};
    std::array<std::uint8_t, 32> local{}, remote{};
    // The fills mirror each other: the client seals with 3 and opens with 4, the server seals with
    // 4 and opens with 3. Two connections built with the same flag cannot read each other's
    // packets.
    local.fill(server ? 4 : 3);
    remote.fill(server ? 3 : 4);
    conn->install_one_rtt_keys(keys_from_secrets(AeadAlgorithm::Aes128Gcm, local, remote),
                               PacketKeyPair{make_packet_key(AeadAlgorithm::Aes128Gcm, local),
                                             make_packet_key(AeadAlgorithm::Aes128Gcm, remote)});
    // The state and the highest space are set only once the 1-RTT keys are in, since from here the
    // connection counts as established and sends in the Data space.
    conn->set_state(Established{});
    conn->set_highest_space(PacketNumberSpace::Data);
    TransportParameters peer;
    // These are the limits the peer would have announced: this side may open ten bidirectional
    // streams, and flow control does not hold back what it sends on them. "Remote" is seen from
    // the peer, so it means the streams opened here; limits not set keep their defaults.
    peer.initial_max_streams_bidi = VarInt::from_u32(10);
    peer.initial_max_data = VarInt::max();
    peer.initial_max_stream_data_bidi_remote = VarInt::max();
    conn->streams().apply_peer_parameters(peer);
    return conn;
}

}  // namespace korvane::quic::bench
