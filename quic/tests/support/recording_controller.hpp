// A congestion controller for engine tests: a fixed window, an optional
// pacing rate, and a log of every call with its arguments in text form.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "quic/congestion/controller.hpp"

namespace korvane::quic::test {

// One log is shared by the test, the factory and each controller or clone it leads to. The test
// keeps its own pointer, reads `calls`, and may change the other fields while a connection runs,
// because the controllers read them afresh on each call.
struct ControllerLog {
    std::vector<std::string> calls;
    // The answer `on_packet_lost` gives the engine. The loss is logged whichever way this is set.
    bool losses_count = true;
    // Nothing in the controller grows or shrinks this, whatever acks or losses arrive; only the
    // test moves it.
    std::uint64_t window = 120'000;
    std::optional<std::uint64_t> send_quantum;
};

inline std::string us(Duration d) {
    return std::to_string(d.as_micros()) + "us";
}
// Prints the offset from the clock's origin, so an instant 1500 microseconds after it reads
// "1500us", the same form a duration takes.
inline std::string at(Instant t) {
    return std::to_string(t.since_origin().as_micros()) + "us";
}

class RecordingController final : public congestion::CongestionController {
public:
    RecordingController(std::shared_ptr<ControllerLog> log, congestion::PacingRate rate)
        : log_(std::move(log)), rate_(rate) {}

    congestion::PacingRate pacing_rate() const override { return rate_; }
    // Polls leave no entry in the log, and neither do the const getters.
    void on_poll(Instant) override {}
    void reset() override { add("reset"); }
    void on_ack_received(const congestion::AckSummary& s) override {
        add("ack_summary last=" + std::to_string(s.last_qualifying_packet_number) + " in_flight=" +
            std::to_string(s.bytes_in_flight) + " acked_bytes=" + std::to_string(s.acked_while_not_app_limited) +
            " sample=" + (s.corrected_rtt_sample ? us(*s.corrected_rtt_sample) : std::string("none")));
    }
    // Logged as "batch_sent" to stay distinct from the "packet_sent" entries of
    // `record_packet_sent`.
    void on_packet_sent(Instant, std::uint64_t bytes, std::uint64_t pn) override {
        add("batch_sent bytes=" + std::to_string(bytes) + " pn=" + std::to_string(pn));
    }
    // Hands back a default record, since no delivery state is kept here; `on_packet_acked` ignores
    // the record it is given.
    congestion::SendRecord record_packet_sent(Instant, std::uint16_t bytes) override {
        add("packet_sent bytes=" + std::to_string(bytes));
        return congestion::SendRecord{};
    }
    void on_cwnd_limited() override { add("cwnd_limited"); }
    void on_app_limited(std::uint64_t in_flight) override { add("app_limited " + std::to_string(in_flight)); }
    void on_packet_acked(Instant, Instant, std::uint64_t pn, std::uint64_t bytes, congestion::PacketSpace space,
                         const std::optional<congestion::SendRecord>&) override {
        add("acked pn=" + std::to_string(pn) + " bytes=" + std::to_string(bytes) + " " +
            std::string(space_name(space)));
    }
    void on_end_acks(Instant, std::uint64_t in_flight, bool app_limited,
                     std::optional<std::uint64_t> largest) override {
        add("end_acks in_flight=" + std::to_string(in_flight) + " app_limited=" + (app_limited ? "1" : "0") +
            " largest=" + (largest ? std::to_string(*largest) : std::string("none")));
    }
    // The first instant is left out, and `unreported` is printed under the key "ecn". The snapshot
    // part appears only when a packet is passed, so number 7 with a packet of the same number ends
    // in " snapshot=7" and without one ends at the space name.
    void on_congestion_event(Instant, Instant sent, bool persistent, bool unreported, std::uint64_t lost_bytes,
                             std::uint64_t pn, congestion::PacketSpace space,
                             const std::optional<congestion::LostPacket>& packet) override {
        add("congestion sent=" + at(sent) + " persistent=" + (persistent ? "1" : "0") +
            " ecn=" + (unreported ? "1" : "0") + " bytes=" + std::to_string(lost_bytes) + " pn=" + std::to_string(pn) +
            " " + std::string(space_name(space)) +
            (packet ? " snapshot=" + std::to_string(packet->packet_number) : std::string()));
    }
    bool on_packet_lost(const congestion::LostPacket& p, Instant) override {
        add("lost pn=" + std::to_string(p.packet_number) + " bytes=" + std::to_string(p.size));
        return log_->losses_count;
    }
    void on_spurious_congestion_event() override { add("spurious"); }
    void on_mtu_update(std::uint16_t mtu) override { add("mtu " + std::to_string(mtu)); }
    void on_ack_frequency(std::uint64_t threshold, Duration delay) override {
        add("ack_frequency " + std::to_string(threshold) + " " + us(delay));
    }
    std::uint64_t window() const override { return log_->window; }
    congestion::ControllerMetrics metrics() const override {
        // A missing pacing rate is reported as 0 instead of an empty value, and a present one is
        // multiplied by 8: a rate of 1000 shows as 8000.
        return congestion::ControllerMetrics{log_->window, std::nullopt, rate_.value_or(0) * 8, std::nullopt,
                                             log_->send_quantum};
    }
    // The clone shares the log, so its entries mix with the original's in call order and a changed
    // window reaches both.
    std::unique_ptr<CongestionController> clone_box() const override {
        return std::make_unique<RecordingController>(log_, rate_);
    }
    std::uint64_t initial_window() const override { return log_->window; }
    // `std::any` accepts only copyable types, so the unique pointer is turned into a shared one
    // first. To get it back, `any_cast` must name exactly `std::shared_ptr<CongestionController>`,
    // not the derived type.
    std::any into_any(std::unique_ptr<CongestionController> self) const override {
        return std::any(std::shared_ptr<CongestionController>(std::move(self)));
    }
    void on_inflight_decrease(std::uint16_t bytes) override { add("release " + std::to_string(bytes)); }

private:
    // Needs a non-null log, and takes no lock, so calls that share a log must not overlap.
    void add(std::string call) { log_->calls.push_back(std::move(call)); }

    std::shared_ptr<ControllerLog> log_;
    congestion::PacingRate rate_;
};

class RecordingFactory final : public congestion::ControllerFactory {
public:
    explicit RecordingFactory(std::shared_ptr<ControllerLog> log, congestion::PacingRate rate = std::nullopt)
        : log_(std::move(log)), rate_(rate) {}
    // Ignores both arguments, so the start window is the log's value whatever they are. Repeated
    // builds append to the same log.
    std::unique_ptr<congestion::CongestionController> build(Instant, std::uint16_t) const override {
        return std::make_unique<RecordingController>(log_, rate_);
    }

private:
    std::shared_ptr<ControllerLog> log_;
    congestion::PacingRate rate_;
};

}  // namespace korvane::quic::test
