#include "tcpip/socket/tcp/rto_estimator.hpp"

#include "tcpip/protocol/constants.hpp"
#include "tcpip/socket/tcp/socket_log.hpp"

#include <algorithm>
#include <limits>

namespace korvane::tcpip::socket::tcp {

namespace logging = platform::logging;

namespace {

// ceil(numerator / denominator).
constexpr std::uint64_t ceil_div(std::uint64_t numerator, std::uint64_t denominator) {
    return (numerator + denominator - 1) / denominator;
}

}  // namespace

std::optional<SeqNumber> RtoEstimator::timed_sequence() const {
    if (!timed_) {
        return std::nullopt;
    }
    return timed_->end;
}

void RtoEstimator::start_rtt_sample(StackInstant now, SeqNumber end) {
    if (highest_sent_ && end <= *highest_sent_) {
        return;
    }
    highest_sent_ = end;
    if (!timed_) {
        timed_ = Timed{now, end};
        KLOG_TRACE(kSocketLogTarget, "rtte: sampling", logging::field("seq", end));
    }
}

std::optional<StackDuration> RtoEstimator::sample_on_ack(StackInstant now, SeqNumber ack) {
    if (!timed_ || ack < timed_->end) {
        return std::nullopt;
    }
    const StackDuration rtt = std::max(now - timed_->sent_at, StackDuration(0));
    timed_.reset();
    const auto millis = static_cast<std::uint64_t>(rtt.count()) / 1000;
    sample(static_cast<std::uint32_t>(std::min<std::uint64_t>(millis, std::numeric_limits<std::uint32_t>::max())));
    return rtt;
}

void RtoEstimator::sample(std::uint32_t rtt_ms) {
    if (!have_measurement_) {
        srtt_ms_ = rtt_ms;
        rttvar_ms_ = rtt_ms / 2;
        have_measurement_ = true;
    } else {
        const std::uint64_t deviation = srtt_ms_ > rtt_ms ? srtt_ms_ - rtt_ms : rtt_ms - srtt_ms_;
        rttvar_ms_ = static_cast<std::uint32_t>(ceil_div(3 * std::uint64_t{rttvar_ms_} + deviation, 4));
        srtt_ms_ = static_cast<std::uint32_t>(ceil_div(7 * std::uint64_t{srtt_ms_} + rtt_ms, 8));
    }
    const std::uint64_t margin =
        std::max<std::uint64_t>(protocol::kTcpRttVarianceFactor * std::uint64_t{rttvar_ms_}, 5);
    rto_ms_ = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(srtt_ms_ + margin, kMinRtoMs, kMaxRtoMs));
    timeouts_ = 0;
    KLOG_TRACE(kSocketLogTarget, "rtte: sample", logging::field("sample", rtt_ms), logging::field("srtt", srtt_ms_),
               logging::field("rttvar", rttvar_ms_), logging::field("rto", rto_ms_));
}

void RtoEstimator::abandon_rtt_sample() {
    if (timed_) {
        KLOG_TRACE(kSocketLogTarget, "rtte: abort sampling due to retransmit");
        timed_.reset();
    }
}

void RtoEstimator::retransmit_backoff(StackDuration expired_delay) {
    const std::uint64_t delay_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(expired_delay.count(), 0)) / 1000;
    rto_ms_ = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(2 * delay_ms, kMinRtoMs, kMaxRtoMs));
    ++timeouts_;
    if (timeouts_ >= kForgetAfterTimeouts) {
        have_measurement_ = false;
        timeouts_ = 0;
    }
}

}  // namespace korvane::tcpip::socket::tcp
