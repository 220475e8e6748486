// The smoothed transfer rate the engine publishes with each transfer's
// progress: every publication takes a sample (bytes gained since the last
// one over the time between them) and moves the rate a quarter of the way
// towards it.
#pragma once

#include "platform/runtime/clock.hpp"

#include <cstdint>

namespace korvane::corvat::file_transfer::context {

class TransferRate {
public:
    explicit TransferRate(platform::runtime::Instant start) : sample_at_(start) {}

    // Samples start again from nothing at `at` (data begins to flow).
    void restart(platform::runtime::Instant at);
    // A sample at `now` with `bytes_done` in all. With no time elapsed
    // since the last sample the rate stays as it is.
    void update(std::uint64_t bytes_done, platform::runtime::Instant now);

    // Bytes per second.
    std::uint64_t rate() const { return rate_; }

private:
    std::uint64_t rate_ = 0;
    std::uint64_t sample_bytes_ = 0;
    platform::runtime::Instant sample_at_;
};

}  // namespace korvane::corvat::file_transfer::context
