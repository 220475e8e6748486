// The retransmission timeout of one TCP connection (RFC 6298 in whole
// milliseconds, with this stack's bounds of 200 ms to 10 s, an initial 700
// ms, and a back-off that forgets the measurement after three expiries in a
// row), together with the segment being timed and the highest sequence
// number sent, which the socket reads as its recovery point. Part of every
// `TcpSocket`; allocates nothing.
#pragma once

#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstdint>
#include <optional>

namespace korvane::tcpip::socket::tcp {

using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

class RtoEstimator {
public:
    static constexpr std::uint16_t kInitialRtoMs = 700;
    static constexpr std::uint16_t kMinRtoMs = 200;
    static constexpr std::uint16_t kMaxRtoMs = 10'000;
    // Expiries in a row after which the measurement is forgotten.
    static constexpr std::uint8_t kForgetAfterTimeouts = 3;

    // A segment of non-zero length ending at `end` was sent at `now`: when it
    // ends above the highest sequence sent, that end becomes the highest,
    // and is timed unless a segment is already being timed.
    void start_rtt_sample(StackInstant now, SeqNumber end);
    // An acknowledgement at or above the timed sequence completes the sample:
    // the estimate takes it in whole milliseconds and the sample is returned
    // in microseconds (for the delivery group); otherwise nothing.
    std::optional<StackDuration> sample_on_ack(StackInstant now, SeqNumber ack);
    // A retransmission: the segment being timed no longer gives a sample.
    void abandon_rtt_sample();
    // A retransmission timer with `expired_delay` expired: the RTO doubles
    // from that delay within the bounds; the third expiry in a row forgets
    // the measurement.
    void retransmit_backoff(StackDuration expired_delay);
    // Back to the initial state (RTO 700 ms, no measurement, nothing timed
    // or sent).
    void reset() { *this = RtoEstimator{}; }

    std::uint16_t rto_ms() const { return rto_ms_; }
    // The RTO as the socket arms its timers with it.
    StackDuration rto() const { return StackDuration(std::int64_t{rto_ms_} * 1000); }
    std::optional<SeqNumber> highest_sent() const { return highest_sent_; }
    std::uint32_t srtt_ms() const { return srtt_ms_; }
    std::uint32_t rttvar_ms() const { return rttvar_ms_; }
    bool has_measurement() const { return have_measurement_; }
    // The sequence whose acknowledgement completes the running sample.
    std::optional<SeqNumber> timed_sequence() const;

private:
    // Takes a sample of `rtt_ms` into the estimate.
    void sample(std::uint32_t rtt_ms);

    struct Timed {
        StackInstant sent_at;
        SeqNumber end;
    };

    std::uint32_t srtt_ms_ = 0;
    std::uint32_t rttvar_ms_ = 0;
    std::uint16_t rto_ms_ = kInitialRtoMs;
    bool have_measurement_ = false;
    std::uint8_t timeouts_ = 0;
    std::optional<Timed> timed_;
    std::optional<SeqNumber> highest_sent_;
};

}  // namespace korvane::tcpip::socket::tcp
