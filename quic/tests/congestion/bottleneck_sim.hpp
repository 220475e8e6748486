// A packet-level bottleneck link for driving a congestion controller and its
// pacer the way the engine would: a bulk sender limited by the window and
// the pacer, a FIFO bottleneck of fixed rate and buffer (tail drop plus
// optional random loss), a fixed propagation delay, one ACK frame per
// delivered packet and packet-threshold loss detection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "quic/congestion/controller.hpp"
#include "quic/congestion/pacer.hpp"

namespace korvane::quic::congestion::testing {

// Runs a bulk transfer on a virtual clock that moves only when nothing more may be sent. Each
// round of run_until fills the window as far as the controller and pacer allow, then jumps to the
// nearest ACK arrival, pacer wake-up or deadline and handles the ACKs due by then. Sending puts a
// packet in outstanding_ and, unless the link drops it, an ACK in acks_; an ACK or a declared loss
// takes it out again. in_flight_ follows outstanding_, so both must change together. Results are
// repeatable for a given controller, link and seed.
struct LinkShape {
    double rate_bytes_per_second = 1.25e6;
    Duration rtt = Duration::from_millis(40);  // propagation round trip
    // The default equals one bandwidth-delay product: 1.25e6 bytes/s times 40 ms is 50000 bytes.
    std::uint64_t buffer_bytes = 50000;
    double loss = 0.0;  // random loss probability per packet
    std::uint32_t loss_seed = 7;
};

class BottleneckSim {
public:
    static constexpr std::uint16_t kMtu = 1200;

    // The initialisers rely on member declaration order: now_ must be declared before pacer_ and
    // link_free_at_, which both start from it.
    BottleneckSim(CongestionController& controller, LinkShape link)
        : controller_(controller),
          link_(link),
          now_(Instant::from_origin(Duration::from_secs(1000))),
          pacer_(now_, Duration::from_millis(333), controller.initial_window(), kMtu, std::nullopt),
          link_free_at_(now_),
          loss_rng_(link.loss_seed) {}

    Instant now() const { return now_; }
    Instant start() const { return Instant::from_origin(Duration::from_secs(1000)); }
    const Pacer& pacer() const { return pacer_; }
    std::uint64_t bytes_in_flight() const { return in_flight_; }
    std::uint64_t delivered_bytes() const { return delivered_bytes_; }
    // Counts drops made by the link, not losses declared to the controller; force_loss leaves it
    // alone.
    std::uint64_t dropped_packets() const { return dropped_; }

    struct Outstanding {
        Instant send_time;
        SendRecord record;
        std::uint16_t size;
        // Set by the link for observers. The simulation never reads it: the sender has to infer
        // the loss from later ACKs or the timeout.
        bool dropped;
    };
    const std::map<std::uint64_t, Outstanding>& outstanding() const { return outstanding_; }

    // Called before every on_end_acks; handy for observing the model.
    std::function<void()> before_end_acks;
    // Called after every ACK frame.
    std::function<void()> after_ack;

    // Runs until `deadline` or until `stop` returns true after an ACK frame.
    void run_until(Instant deadline, const std::function<bool()>& stop = {}) {
        // The sender is tried first in each round, since an ACK or the passing of time may have
        // opened the window or refilled the pacer.
        while (now_ < deadline) {
            const std::optional<Instant> wake = send_what_is_allowed();
            Instant next = deadline;
            if (!acks_.empty()) next = std::min(next, acks_.front().arrival);
            if (wake) next = std::min(next, *wake);
            if (!acks_.empty() || wake) {
                // Taking the maximum keeps the clock from running backwards if the wake-up time is
                // not ahead of it.
                now_ = std::max(now_, next);
            } else if (!outstanding_.empty()) {
                // Every outstanding packet was dropped: a retransmission timeout.
                now_ = std::max(now_, outstanding_.begin()->second.send_time + link_.rtt * 3);
                // The packets stay outstanding here, so a later run with a later deadline declares
                // them lost.
                if (now_ >= deadline) break;
                while (!outstanding_.empty())
                    declare_lost(outstanding_.begin());
                controller_.on_congestion_event(now_, now_, false, false, 0, 0, PacketSpace::Data, std::nullopt);
                continue;
            } else {
                // Nothing is in flight and the window is below one packet, so no event can come
                // before the deadline.
                now_ = deadline;
            }
            // ACKs that are due together are all handled before the next send. If stop ends the
            // run, the rest stay queued for a later call.
            while (!acks_.empty() && acks_.front().arrival <= now_) {
                const Ack ack = acks_.front();
                acks_.pop_front();
                process_ack(ack.packet_number);
                if (stop && stop()) return;
            }
        }
    }

    void run_for(Duration d, const std::function<bool()>& stop = {}) { run_until(now_ + d, stop); }

    // Declares outstanding packets lost as the engine would, without them
    // having been dropped by the link (their ACKs are suppressed).
    void force_loss(std::uint64_t packet_number) {
        // Unknown, acknowledged or already lost packet numbers are ignored. A queued ACK stays in
        // acks_ and is discarded by process_ack when it arrives.
        auto it = outstanding_.find(packet_number);
        if (it == outstanding_.end()) return;
        declare_lost(it);
        controller_.on_congestion_event(now_, now_, false, false, 0, packet_number, PacketSpace::Data, std::nullopt);
    }

private:
    struct Ack {
        Instant arrival;
        std::uint64_t packet_number;
    };

    // Sends until something blocks. An empty result means the window is full and only an ACK or a
    // loss can help; a time means the pacer will allow the next packet then.
    std::optional<Instant> send_what_is_allowed() {
        for (;;) {
            const std::uint64_t window = controller_.window();
            // Passing this check also guarantees that window - in_flight_ below is at least kMtu
            // and cannot wrap around.
            if (in_flight_ + kMtu > window) {
                controller_.on_cwnd_limited();
                return std::nullopt;
            }
            const PacingRate rate = controller_.pacing_rate();
            // A controller without a rate of its own is paced by its window spread over the
            // propagation round trip, which leaves out queueing delay.
            const PacingTarget target =
                rate ? PacingTarget(FixedRate{*rate}) : PacingTarget(WindowOverRtt{link_.rtt, window, false});
            // Repeated for every packet because the controller's window and rate may change
            // between sends, and pacing_delay must decide on the current ones.
            pacer_.pacing_rate_update(now_, window, kMtu, target);
            const std::optional<Instant> wait =
                pacer_.pacing_delay(link_.rtt, kMtu, kMtu, window, window - in_flight_, now_);
            if (wait) return wait;
            send_packet();
        }
    }

    void send_packet() {
        const std::uint64_t pn = next_packet_number_++;
        // The controller's record is kept with the packet and handed back on its ACK or loss.
        const SendRecord record = controller_.record_packet_sent(now_, kMtu);
        pacer_.charge_sent_packet(kMtu);
        in_flight_ += kMtu;
        const Duration queue_delay = link_free_at_ > now_ ? link_free_at_ - now_ : Duration::zero();
        // The backlog is derived from the time the link still needs. With the default link,
        // packets sent at one instant fit up to the 41st (40 * 1200 + 1200 = 49200 bytes); the
        // 42nd would need 50400 and is dropped.
        const double queued = seconds(queue_delay) * link_.rate_bytes_per_second;
        bool dropped = queued + kMtu > static_cast<double>(link_.buffer_bytes);
        // A random number is drawn only for packets that fit the buffer on a lossy link. Such a
        // loss takes no link time, as link_free_at_ stays put.
        if (!dropped && link_.loss > 0) dropped = std::uniform_real_distribution<double>(0, 1)(loss_rng_) < link_.loss;
        if (dropped) {
            ++dropped_;
        } else {
            const Instant begin = std::max(now_, link_free_at_);
            // A packet occupies the link for size over rate, 0.96 ms by default, so on an idle
            // link its ACK arrives 40.96 ms after sending.
            link_free_at_ = begin + from_seconds(kMtu / link_.rate_bytes_per_second);
            acks_.push_back(Ack{link_free_at_ + link_.rtt, pn});
        }
        outstanding_.emplace(pn, Outstanding{now_, record, kMtu, dropped});
    }

    // Reports one packet and erases it, which invalidates the iterator. Callers send
    // on_congestion_event themselves, once per batch.
    void declare_lost(std::map<std::uint64_t, Outstanding>::iterator it) {
        in_flight_ -= it->second.size;
        controller_.on_packet_lost(
            LostPacket{it->second.send_time, it->second.record, it->first, it->second.size, PacketSpace::Data}, now_);
        outstanding_.erase(it);
    }

    void process_ack(std::uint64_t pn) {
        auto it = outstanding_.find(pn);
        // Neither the callbacks nor on_end_acks run in this case, but run_until still evaluates
        // stop.
        if (it == outstanding_.end()) return;  // already declared lost
        in_flight_ -= it->second.size;
        delivered_bytes_ += it->second.size;
        controller_.on_packet_acked(now_, it->second.send_time, pn, it->second.size, PacketSpace::Data,
                                    it->second.record);
        outstanding_.erase(it);
        // Packet threshold 3.
        bool any_lost = false;
        // An ACK for 10 declares 7 and anything older lost, while 8 and 9 wait for a later ACK or
        // the timeout.
        while (!outstanding_.empty() && outstanding_.begin()->first + 3 <= pn) {
            declare_lost(outstanding_.begin());
            any_lost = true;
        }
        if (any_lost) controller_.on_congestion_event(now_, now_, false, false, 0, pn, PacketSpace::Data, std::nullopt);
        if (before_end_acks) before_end_acks();
        // Comes last so that in_flight_ already excludes both the acknowledged packet and the
        // losses it revealed.
        controller_.on_end_acks(now_, in_flight_, false, pn);
        if (after_ack) after_ack();
    }

    CongestionController& controller_;
    LinkShape link_;
    Instant now_;
    Pacer pacer_;
    Instant link_free_at_;
    std::mt19937 loss_rng_;
    // Sorted by arrival without any work: link_free_at_ never decreases and the propagation delay
    // is constant.
    std::deque<Ack> acks_;
    // Packet numbers rise with each send, so begin() is the oldest packet.
    std::map<std::uint64_t, Outstanding> outstanding_;
    std::uint64_t next_packet_number_ = 0;
    std::uint64_t in_flight_ = 0;
    std::uint64_t delivered_bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace korvane::quic::congestion::testing
