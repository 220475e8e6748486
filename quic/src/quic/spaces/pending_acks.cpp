/*
 * Decides whether the next acknowledgement must go out at once or may wait. Packets that the
 * inline path in packet_received does not handle come here, update the counters and the largest
 * ack-eliciting number, and are checked for gaps against the duplicate window. acks_sent then
 * starts a new cycle but leaves the received ranges alone.
 */
#include "quic/spaces/pending_acks.hpp"

#include <algorithm>

namespace korvane::quic {

namespace {

std::uint64_t saturating_increment(std::uint64_t v) {
    return v == UINT64_MAX ? v : v + 1;
}

// The lowest number the duplicate window can still tell about.
std::uint64_t window_floor(const DuplicateWindow& window) {
    return window.next() > DuplicateWindow::kReach ? window.next() - DuplicateWindow::kReach : 0;
}

}  // namespace

bool PendingAckRecord::packet_received_other(Instant now, std::uint64_t number, bool ack_eliciting,
                                             const DuplicateWindow& window) {
    if (!ack_eliciting) {
        non_ack_eliciting_since_last_ack_ = saturating_increment(non_ack_eliciting_since_last_ack_);
        return false;
    }
    // out_of_order needs the old largest as `previous`, yet reads the updated member when the
    // threshold is above 1.
    const std::uint64_t previous = largest_ack_eliciting_.value_or(0);
    largest_ack_eliciting_ = largest_ack_eliciting_ ? std::max(previous, number) : number;
    ack_eliciting_since_last_ack_ = saturating_increment(ack_eliciting_since_last_ack_);
    // With the default threshold of 1, the second ack-eliciting packet since the last ACK sets the
    // flag.
    immediate_ack_required_ |= ack_eliciting_since_last_ack_ > ack_eliciting_threshold_;
    // The next number after the largest is never out of order while only a
    // gap before it counts (threshold 1, or 0: never).
    const bool next_in_order = reordering_threshold_ <= 1 && number == previous + 1;
    immediate_ack_required_ |= !next_in_order && out_of_order(number, previous, window);
    return start_delay_period(now);
}

bool PendingAckRecord::out_of_order(std::uint64_t number, std::uint64_t previous, const DuplicateWindow& window) const {
    const std::uint64_t threshold = reordering_threshold_;
    if (threshold == 0) {
        return false;
    }
    const std::uint64_t floor = window_floor(window);
    if (threshold == 1) {
        if (number < previous) {
            return true;
        }
        for (std::uint64_t n = std::max(previous + 1, floor); n < number; ++n) {
            if (!window.seen(n)) {
                return true;
            }
        }
        return false;
    }
    // Also keeps the subtraction below from wrapping.
    if (!largest_acked_by_us_ || *largest_acked_by_us_ < threshold) {
        return false;
    }
    const std::uint64_t largest = *largest_ack_eliciting_;
    const std::uint64_t from = std::max(*largest_acked_by_us_ - threshold + 2, floor);
    // The lowest missing number lies farthest from the largest, so it alone decides. With
    // threshold 3 and 10 acknowledged, the scan starts at 9: if 9 is missing, a largest of 11
    // gives a distance of 2, which is too little, and 12 gives 3, which is enough.
    for (std::uint64_t n = from; n < largest; ++n) {
        if (!window.seen(n)) {
            return largest - n >= threshold;
        }
    }
    return false;
}

void PendingAckRecord::acks_sent() {
    immediate_ack_required_ = false;
    ack_eliciting_since_last_ack_ = 0;
    non_ack_eliciting_since_last_ack_ = 0;
    earliest_unacked_.reset();
    largest_acked_by_us_ = largest_ack_eliciting_;
}

}  // namespace korvane::quic
