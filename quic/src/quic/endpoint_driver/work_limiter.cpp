#include "quic/endpoint_driver/work_limiter.hpp"

#include <algorithm>
#include <cstdint>

namespace korvane::quic::endpoint_driver {

void WorkLimiter::measured(Instant now) {
    const double elapsed = static_cast<double>(start_time_ ? (now - *start_time_).as_nanos_saturating() : 0);
    double per_item = elapsed / static_cast<double>(completed_);
    if (allowed_ != 0) per_item = (7 * smoothed_nanos_per_item_ + per_item) * 0.125;
    smoothed_nanos_per_item_ = std::max(per_item, 1.0);
    const double estimate = static_cast<double>(desired_.as_nanos_saturating()) / smoothed_nanos_per_item_;
    constexpr double kLargest = 18446744073709551615.0;
    allowed_ = std::max<std::uint64_t>(1, estimate >= kLargest ? UINT64_MAX : static_cast<std::uint64_t>(estimate));
    start_time_.reset();
}

}  // namespace korvane::quic::endpoint_driver
