// The packets of one space that we received and still have to acknowledge,
// and when to do so: the acknowledgement-frequency rules decide whether the
// next ACK goes out at once or after the maximum ACK delay.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quic/ranges/array_range_set.hpp"
#include "quic/spaces/duplicate_window.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

class PendingAckRecord {
public:
    static constexpr std::size_t kMaxRanges = 64;

    // One received packet; true when the caller should arm the maximum-ACK-
    // delay timer (a delayed-acknowledgement period starts).
    bool packet_received(Instant now, std::uint64_t number, bool ack_eliciting, const DuplicateWindow& window) {
        // Mostly the ack-eliciting number after the largest, which is never
        // out of order while only a gap before it counts (threshold 1, or
        // 0: never).
        if (ack_eliciting && largest_ack_eliciting_ && number > *largest_ack_eliciting_ &&
            number - *largest_ack_eliciting_ == 1 && reordering_threshold_ <= 1) {
            largest_ack_eliciting_ = number;
            ack_eliciting_since_last_ack_ += ack_eliciting_since_last_ack_ == UINT64_MAX ? 0 : 1;
            immediate_ack_required_ |= ack_eliciting_since_last_ack_ > ack_eliciting_threshold_;
            return start_delay_period(now);
        }
        return packet_received_other(now, number, ack_eliciting, window);
    }
    // The packet just built carried an ACK frame.
    void acks_sent();
    // An ACK should go out now.
    bool can_send() const { return immediate_ack_required_ && !ranges_.empty(); }

    // Adds `number` to the ranges, dropping the lowest range past the limit;
    // keeps the largest received (number, arrival) up to date.
    void insert_number(std::uint64_t number, Instant now) {
        ranges_.insert(number);
        if (ranges_.len() > kMaxRanges) {
            ranges_.pop_min();
        }
        if (!largest_received_ || number > largest_received_->first) {
            largest_received_ = std::pair{number, now};
        }
    }

    // The peer saw our ACK up to `end - 1`: stop acknowledging below `end`.
    void forget_below(std::uint64_t end) { ranges_.remove_range(0, end); }

    void set_immediate_ack_required() { immediate_ack_required_ = true; }
    // The maximum ACK delay passed: acknowledge at once when anything
    // ack-eliciting arrived since the last ACK.
    void max_ack_delay_reached() { immediate_ack_required_ = ack_eliciting_since_last_ack_ > 0; }
    void set_thresholds(std::uint64_t ack_eliciting_threshold, std::uint64_t reordering_threshold) {
        ack_eliciting_threshold_ = ack_eliciting_threshold;
        reordering_threshold_ = reordering_threshold;
    }

    const ArrayRangeSet& ranges() const { return ranges_; }
    std::optional<std::pair<std::uint64_t, Instant>> largest_received() const { return largest_received_; }
    std::optional<std::uint64_t> largest_acked_by_us() const { return largest_acked_by_us_; }
    std::optional<Instant> delay_period_start() const { return earliest_unacked_; }
    std::uint64_t ack_eliciting_since_last_ack() const { return ack_eliciting_since_last_ack_; }
    std::uint64_t non_ack_eliciting_since_last_ack() const { return non_ack_eliciting_since_last_ack_; }
    bool immediate_ack_required() const { return immediate_ack_required_; }

private:
    bool packet_received_other(Instant now, std::uint64_t number, bool ack_eliciting, const DuplicateWindow& window);
    // Starts the delayed-acknowledgement period unless one runs or an ACK
    // goes out at once anyway; true when it started.
    bool start_delay_period(Instant now) {
        if (earliest_unacked_ || (immediate_ack_required_ && !ranges_.empty())) {
            return false;
        }
        earliest_unacked_ = now;
        return true;
    }
    bool out_of_order(std::uint64_t number, std::uint64_t previous, const DuplicateWindow& window) const;

    ArrayRangeSet ranges_;
    std::optional<std::uint64_t> largest_ack_eliciting_;
    std::optional<std::uint64_t> largest_acked_by_us_;
    std::optional<Instant> earliest_unacked_;
    std::optional<std::pair<std::uint64_t, Instant>> largest_received_;
    std::uint64_t ack_eliciting_since_last_ack_ = 0;
    std::uint64_t non_ack_eliciting_since_last_ack_ = 0;
    std::uint64_t ack_eliciting_threshold_ = 1;
    std::uint64_t reordering_threshold_ = 1;
    bool immediate_ack_required_ = false;
};

}  // namespace korvane::quic
