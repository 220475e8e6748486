// The congestion-controller interface the QUIC engine drives, one owned
// controller per path. The operations are declared in their fixed slot
// order; every implementation provides all of them. The engine calls them
// under the connection lock, so controllers need no locking of their own.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>

#include "quic/congestion/packet_space.hpp"
#include "quic/congestion/units.hpp"

namespace korvane::quic::congestion {

// Delivery state captured when a packet is sent; the engine keeps it with
// the sent packet and hands it back on acknowledgement and loss.
struct SendRecord {
    Instant delivered_time{};
    Instant first_send_time{};
    std::uint64_t delivered = 0;
    std::uint64_t tx_in_flight = 0;  // in-flight bytes including this packet
    std::uint64_t lost = 0;
    std::uint64_t round = 0;  // the controller's round at send
    bool is_app_limited = false;
    friend bool operator==(const SendRecord&, const SendRecord&) = default;
};

// A pacing rate in whole bytes per second, or none.
using PacingRate = std::optional<std::uint64_t>;

struct ControllerMetrics {
    std::uint64_t congestion_window = 0;
    std::optional<std::uint64_t> second_window;  // reserved; BBRv3 leaves it empty
    std::uint64_t pacing_rate_bits = 0;
    std::optional<std::uint64_t> max_bandwidth_bits;
    std::optional<std::uint64_t> send_quantum;
};

// What the engine knows after processing one ACK frame.
struct AckSummary {
    Instant now{};
    Duration rtt_estimate{};
    OptionalInstant largest_acked_send_time;
    std::optional<Duration> corrected_rtt_sample;  // ACK-delay corrected
    std::uint64_t last_qualifying_packet_number = 0;
    std::uint64_t data_next_packet_number = 0;
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t acked_while_not_app_limited = 0;
    bool app_limited = false;
};

// A packet declared lost, or the acknowledged packet behind an ECN-CE
// signal.
struct LostPacket {
    Instant send_time{};
    std::optional<SendRecord> record;  // absent: no part in samples or bounds
    std::uint64_t packet_number = 0;
    std::uint16_t size = 0;
    PacketSpace space = PacketSpace::Data;
};

class CongestionController {
public:
    virtual ~CongestionController() = default;

    // 0: the pacing rate, none when the controller does not pace.
    virtual PacingRate pacing_rate() const = 0;
    // 1: the engine polled with nothing more to send.
    virtual void on_poll(Instant now) = 0;
    // 2: rebuild from the configuration, as if new, keeping the current MTU.
    virtual void reset() = 0;
    // 3: one processed ACK frame.
    virtual void on_ack_received(const AckSummary& summary) = 0;
    // 4: one transmit call wrote `bytes`, the last packet being `packet_number`.
    virtual void on_packet_sent(Instant now, std::uint64_t bytes, std::uint64_t packet_number) = 0;
    // 5: one counted packet left; the record travels with it.
    virtual SendRecord record_packet_sent(Instant now, std::uint16_t bytes) = 0;
    // 6: the window held a datagram back.
    virtual void on_cwnd_limited() = 0;
    // 7: a transmit call ended with nothing more to send.
    virtual void on_app_limited(std::uint64_t bytes_in_flight) = 0;
    // 8: one newly acknowledged packet.
    virtual void on_packet_acked(Instant now, Instant send_time, std::uint64_t packet_number, std::uint64_t bytes,
                                 PacketSpace space, const std::optional<SendRecord>& record) = 0;
    // 9: the end of one ACK frame's acknowledgements.
    virtual void on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                             std::optional<std::uint64_t> largest_acked) = 0;
    // 10: one loss-detection pass (or ECN-CE signal). `unreported` means the
    // lost bytes and `packet` were not reported through on_packet_lost.
    virtual void on_congestion_event(Instant now, Instant newest_lost_send_time, bool persistent, bool unreported,
                                     std::uint64_t lost_bytes, std::uint64_t packet_number, PacketSpace space,
                                     const std::optional<LostPacket>& packet) = 0;
    // 11: one lost packet; true when the loss counts for the model, which
    // makes the engine record it as loss evidence.
    virtual bool on_packet_lost(const LostPacket& packet, Instant now) = 0;
    // 12: every loss of the episode turned out spurious.
    virtual void on_spurious_congestion_event() = 0;
    // 13: the path MTU changed.
    virtual void on_mtu_update(std::uint16_t mtu) = 0;
    // 14: an ACK_FREQUENCY frame was sent with these figures.
    virtual void on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) = 0;
    // 15: the congestion window in bytes.
    virtual std::uint64_t window() const = 0;
    // 16: figures for statistics and the pacing refresh.
    virtual ControllerMetrics metrics() const = 0;
    // 17: an exact copy (a new instance).
    virtual std::unique_ptr<CongestionController> clone_box() const = 0;
    // 18: the configured initial window.
    virtual std::uint64_t initial_window() const = 0;
    // 19: recover the concrete controller.
    virtual std::any into_any(std::unique_ptr<CongestionController> self) const = 0;
    // 20: bytes left flight without acknowledgement or loss.
    virtual void on_inflight_decrease(std::uint16_t bytes) = 0;

    // Identifies this controller object in diagnostics for its lifetime. A
    // process-wide counter rather than the object's address: logs then say
    // nothing about the heap layout.
    std::uint64_t instance_id() const noexcept { return instance_id_; }

protected:
    CongestionController() noexcept : instance_id_(next_instance_id()) {}
    CongestionController(const CongestionController&) noexcept : instance_id_(next_instance_id()) {}
    CongestionController& operator=(const CongestionController&) noexcept { return *this; }

private:
    static std::uint64_t next_instance_id() noexcept;
    std::uint64_t instance_id_;
};

// Builds one controller per path.
class ControllerFactory {
public:
    virtual ~ControllerFactory() = default;
    virtual std::unique_ptr<CongestionController> build(Instant now, std::uint16_t mtu) const = 0;
};

}  // namespace korvane::quic::congestion
