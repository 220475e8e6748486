/*
 * Picks the largest unit not above the count and prints the quotient through a fixed stack buffer.
 */
#include "mesh_vpn/text/byte_size.hpp"

#include <cstdio>

namespace korvane::mesh_vpn::text {

std::string format_byte_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    // The longest result, for the largest 64-bit count, is "17179869184.0 GiB", 17 characters, so
    // nothing is cut off.
    char text[48];
    if (bytes < kKiB) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < kMiB) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / static_cast<double>(kKiB));
    } else if (bytes < kGiB) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    } else {
        // No larger unit follows, so 2^40 bytes read "1024.0 GiB".
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    }
    return text;
}

}  // namespace korvane::mesh_vpn::text
