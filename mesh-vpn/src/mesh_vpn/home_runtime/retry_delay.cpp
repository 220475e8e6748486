#include "mesh_vpn/home_runtime/retry_delay.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr RetryDelay kMostRetryDelay{kMostRetryDelaySeconds, 0};

}  // namespace

RetryDelay double_retry_delay(RetryDelay& stored) {
    const RetryDelay current = stored;
    // Twice the nanoseconds is below 2 s, so it carries at most one second.
    std::uint64_t nanos = std::uint64_t{current.nanoseconds} * 2;
    std::uint64_t carry = 0;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        carry = 1;
    }
    std::uint64_t seconds = 0;
    const bool overflow = __builtin_mul_overflow(current.seconds, std::uint64_t{2}, &seconds) ||
                          __builtin_add_overflow(seconds, carry, &seconds);
    const RetryDelay doubled{seconds, static_cast<std::uint32_t>(nanos)};
    const bool above = doubled.seconds > kMostRetryDelay.seconds ||
                       (doubled.seconds == kMostRetryDelay.seconds && doubled.nanoseconds > 0);
    stored = overflow || above ? kMostRetryDelay : doubled;
    return current;
}

}  // namespace korvane::mesh_vpn::home_runtime
