// The connection's send and acknowledgement paths: producing ten 1,452-byte
// 1-RTT datagrams per transmit call (bytes per second and heap allocations
// per call), and one ACK frame with 64 ranges over 10,000 packets in flight,
// whose cost must follow the packets it acknowledges, not the flight.
#include <benchmark/benchmark.h>

#include "connection/quic_connection.hpp"
#include "frame/frame_decoder.hpp"
#include "frame/frame_encoder.hpp"
#include "protection/key_schedule.hpp"
#include "counting_allocations.hpp"

namespace {

using namespace korvane::quic;

// Only the Initial keys; the benchmark installs the rest itself.
class BenchTls final : public TlsSession {
public:
    Keys derive_initial_keys(const ConnectionId& dst, EndpointSide side) const override
    {
        return korvane::quic::derive_initial_keys(QuicFlavour::V1, dst, side);
    }
    std::optional<HandshakeData> negotiated_handshake_data() const override { return std::nullopt; }
    std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain() const override { return {}; }
    std::optional<Keys> zero_rtt_keys() const override { return std::nullopt; }
    std::optional<bool> zero_rtt_accepted() const override { return std::nullopt; }
    bool handshake_in_progress() const override { return false; }
    std::expected<bool, TransportError> feed_handshake_bytes(EncryptionLevel, std::span<const std::uint8_t>) override
    {
        return false;
    }
    std::optional<std::expected<TransportParameters, TransportError>> peer_transport_parameters() const override
    {
        return std::nullopt;
    }
    std::optional<KeyChange> produce_handshake_bytes(OutputBuffer&) override { return std::nullopt; }
    std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_phase_packet_keys() override { return std::nullopt; }
    bool retry_tag_valid(const ConnectionId&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override
    {
        return false;
    }
    std::expected<void, ExportError> export_keying_material(std::span<std::uint8_t>, std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>) const override
    {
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
                         const std::optional<congestion::SendRecord>&) override
    {
    }
    void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>) override {}
    void on_congestion_event(Instant, Instant, bool, bool, std::uint64_t, std::uint64_t, congestion::PacketSpace,
                             const std::optional<congestion::LostPacket>&) override
    {
    }
    bool on_packet_lost(const congestion::LostPacket&, Instant) override { return true; }
    void on_spurious_congestion_event() override {}
    void on_mtu_update(std::uint16_t) override {}
    void on_ack_frequency(std::uint64_t, Duration) override {}
    std::uint64_t window() const override { return UINT64_MAX / 2; }
    congestion::ControllerMetrics metrics() const override { return {}; }
    std::unique_ptr<CongestionController> clone_box() const override { return std::make_unique<OpenController>(); }
    std::uint64_t initial_window() const override { return 1u << 30; }
    std::any into_any(std::unique_ptr<CongestionController> self) const override
    {
        return std::any(std::shared_ptr<CongestionController>(std::move(self)));
    }
    void on_inflight_decrease(std::uint16_t) override {}
};

class OpenFactory final : public congestion::ControllerFactory {
public:
    std::unique_ptr<congestion::CongestionController> build(Instant, std::uint16_t) const override
    {
        return std::make_unique<OpenController>();
    }
};

const Instant kStart = Instant::from_origin(Duration::from_secs(1000));

std::unique_ptr<QuicConnection> established_connection()
{
    auto config = std::make_shared<TransportConfig>(*default_transport_configuration());
    config->congestion_controller_factory = std::make_shared<OpenFactory>();
    config->initial_mtu = 1452;
    config->mtu_discovery.reset();
    ConnectionParams p;
    p.endpoint_config = std::make_shared<EndpointSettings>();
    p.transport_config = config;
    p.side = ClientSideData{"relay", nullptr};
    std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
    p.initial_dst_cid = p.local_cid = p.remote_cid = ConnectionId(id);
    p.remote = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433);
    p.tls = std::make_unique<BenchTls>();
    p.local_id_length = 8;
    p.now = kStart;
    auto conn = std::make_unique<QuicConnection>(std::move(p));
    conn->drop_packet_space_keys(kStart, PacketNumberSpace::Initial);
    conn->space(PacketNumberSpace::Initial).pending = FramesToResend{};
    std::array<std::uint8_t, 32> local{}, remote{};
    local.fill(3);
    remote.fill(4);
    conn->install_one_rtt_keys(keys_from_secrets(AeadAlgorithm::Aes128Gcm, local, remote),
                               PacketKeyPair{make_packet_key(AeadAlgorithm::Aes128Gcm, local),
                                             make_packet_key(AeadAlgorithm::Aes128Gcm, remote)});
    conn->set_state(Established{});
    conn->set_highest_space(PacketNumberSpace::Data);
    TransportParameters peer;
    peer.initial_max_streams_bidi = VarInt::from_u32(10);
    peer.initial_max_data = VarInt::max();
    peer.initial_max_stream_data_bidi_remote = VarInt::max();
    conn->streams().apply_peer_parameters(peer);
    return conn;
}

void BM_TransmitTenDatagrams(benchmark::State& state)
{
    auto conn = established_connection();
    const auto stream = *conn->streams().open(Dir::Bi, true);
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    OutputBuffer buf;
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;
    std::uint64_t calls = 0;
    Instant now = kStart;
    for (auto _ : state) {
        state.PauseTiming();
        if (conn->streams().send_queue().size() == 0) {
            (void)conn->streams().write(stream, chunk, true);
        }
        // Keep the flight bounded: the peer acknowledged what was sent.
        for (const auto& [pn, record] : conn->space(PacketNumberSpace::Data).sent_packets) {
            record.stream_frames.for_each(
                [&](const streams::StreamFrameRecord& f) { conn->streams().on_stream_frame_acked(f); });
        }
        conn->space(PacketNumberSpace::Data).sent_packets.clear();
        conn->space(PacketNumberSpace::Data).ack_eliciting_in_flight = 0;
        conn->path().in_flight = InFlight{};
        buf = OutputBuffer{};
        now += Duration::from_micros(100);
        state.ResumeTiming();

        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto t = conn->poll_transmit_packets(now, 10, buf);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++calls;
        bytes += t ? t->size : 0;
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["allocations_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_TransmitTenDatagrams);

// 64 ranges of `range(0)` packets each with gaps of 3, from the oldest
// packet up, over a flight of 10,000 packets: only the gaps below the
// largest acknowledged packet are declared lost, the rest stays in flight.
void BM_AckSixtyFourRanges(benchmark::State& state)
{
    const std::uint64_t per_range = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t acked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto conn = established_connection();
        auto& data = conn->space(PacketNumberSpace::Data);
        for (std::uint64_t pn = 0; pn < 10'000; ++pn) {
            SentPacketRecord r;
            r.time_sent = kStart;
            r.size = 1200;
            r.ack_eliciting = true;
            conn->record_sent_packet(pn, std::move(r), PacketNumberSpace::Data);
        }
        data.next_packet_number = 10'000;
        data.time_of_last_ack_eliciting = kStart;
        ArrayRangeSet ranges;
        for (std::uint64_t i = 0; i < 64; ++i) {
            const std::uint64_t low = i * (per_range + 3);
            ranges.insert_range(low, low + per_range);
        }
        OutputBuffer frame;
        encode_ack_frame(frame, ranges, 0, std::nullopt);
        FrameDecoder decoder(SharedBytes::from_vector(frame));
        const Ack ack = std::get<Ack>(**decoder.next());
        state.ResumeTiming();

        auto result = conn->process_ack_frame(kStart + Duration::from_millis(50), PacketNumberSpace::Data, ack);
        benchmark::DoNotOptimize(result);
        acked += 64 * per_range;

        state.PauseTiming();
        conn.reset();
        state.ResumeTiming();
    }
    state.counters["acked_packets"] = benchmark::Counter(static_cast<double>(acked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AckSixtyFourRanges)->Arg(1)->Arg(16)->Arg(64);

}  // namespace
