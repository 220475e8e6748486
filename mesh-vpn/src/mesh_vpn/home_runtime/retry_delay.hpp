// The doubling wait between failed attempts of the Home host's account
// reporting: each call hands out the stored delay and stores twice it,
// capped at 60 s, so the waits go d, 2d, 4d, ... up to 60 s.
#pragma once

#include <cstdint>

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::uint64_t kMostRetryDelaySeconds = 60;

struct RetryDelay {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1,000,000,000
    friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

// Returns the stored delay and replaces it with its double; a double above
// 60 s, or one that overflows, stores exactly 60 s.
RetryDelay double_retry_delay(RetryDelay& stored);

}  // namespace korvane::mesh_vpn::home_runtime
