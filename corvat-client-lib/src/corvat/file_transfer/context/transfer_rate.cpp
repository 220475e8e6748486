/*
 * Keeps a smoothed speed in bytes per second, computed from the growth of a running byte total
 * between two samples.
 */
#include "corvat/file_transfer/context/transfer_rate.hpp"

#include <chrono>
#include <limits>

namespace korvane::corvat::file_transfer::context {

void TransferRate::restart(platform::runtime::Instant at) {
    rate_ = 0;
    sample_bytes_ = 0;
    sample_at_ = at;
}

void TransferRate::update(std::uint64_t bytes_done, platform::runtime::Instant now) {
    // Avoids a division by zero; the old sample stays, so these bytes count in the next one.
    if (now <= sample_at_) return;
    const auto elapsed =
        static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sample_at_).count());
    const std::uint64_t gained = bytes_done > sample_bytes_ ? bytes_done - sample_bytes_ : 0;
    // The product would overflow 64 bits from about 18.4 GB gained, hence the 128-bit arithmetic.
    const unsigned __int128 per_second = static_cast<unsigned __int128>(gained) * 1'000'000'000U / elapsed;
    const std::uint64_t sample = per_second > std::numeric_limits<std::uint64_t>::max()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(per_second);
    // A rate of 0 takes the first sample whole; later, a rate of 1000 and a sample of 2000 give
    // 1250.
    if (rate_ == 0) {
        rate_ = sample;
    } else {
        // A quarter of the difference, truncated toward zero either way.
        const __int128 step = (static_cast<__int128>(sample) - static_cast<__int128>(rate_)) / 4;
        rate_ = static_cast<std::uint64_t>(static_cast<__int128>(rate_) + step);
    }
    sample_bytes_ = bytes_done;
    sample_at_ = now;
}

}  // namespace korvane::corvat::file_transfer::context
