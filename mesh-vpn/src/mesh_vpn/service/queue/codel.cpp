/*
 * Computes when CoDel drops next and turns a drop into a congestion mark where the packet allows
 * it. The marking function first asks the capability test, which also guarantees that the header
 * bytes it then reads and writes exist. Nothing is kept between calls: the drop count and
 * deadlines belong to the caller.
 */
#include "mesh_vpn/service/queue/codel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvane::mesh_vpn::service::queue {

platform::runtime::Instant codel_control_law(platform::runtime::Instant t, std::uint32_t count,
                                             platform::runtime::Duration interval) {
    const auto interval_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    const double seconds = static_cast<double>(interval_ns) / 1e9;
    // A count of 0 is taken as 1, which avoids a division by zero. An interval of 100 ms with
    // count 4 gives a step of 50 ms.
    const double step_seconds = seconds / std::sqrt(static_cast<double>(std::max<std::uint32_t>(count, 1)));
    // The default rounding mode rounds to nearest, ties to even.
    const double step_ns = std::nearbyint(step_seconds * 1e9);
    return t + std::chrono::duration_cast<platform::runtime::Duration>(
                   std::chrono::nanoseconds(static_cast<std::int64_t>(step_ns)));
}

bool is_ecn_capable(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return false;
    switch (packet[0] >> 4) {
        case 4: {
            if (packet.size() < 20) return false;
            const std::size_t header_words = packet[0] & 0x0f;
            return header_words >= 5 && header_words * 4 <= packet.size() && (packet[1] & 0x03) != 0;
        }
        // The two ECN bits are the low end of the traffic class, which straddles bytes 0 and 1,
        // hence the mask 0x30.
        case 6: return packet.size() >= 40 && (packet[1] & 0x30) != 0;
        default: return false;
    }
}

bool mark_congestion_experienced(std::span<std::uint8_t> packet) {
    if (!is_ecn_capable(packet)) return false;
    if ((packet[0] >> 4) == 6) {
        packet[1] |= 0x30;
        return true;
    }
    // HC' = ~(~HC + ~m + m') over the first header word (version, header
    // length, DSCP and ECN).
    const std::uint16_t old_word = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    packet[1] |= 0x03;
    const std::uint16_t new_word = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    const std::uint16_t old_checksum = static_cast<std::uint16_t>(packet[10] << 8 | packet[11]);
    std::uint32_t sum = std::uint32_t{static_cast<std::uint16_t>(~old_checksum)} +
                        std::uint32_t{static_cast<std::uint16_t>(~old_word)} + new_word;
    // One fold can leave a carry: 0x1ffff folds to 0x10000, and only the second fold brings it to
    // 1.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    return true;
}

}  // namespace korvane::mesh_vpn::service::queue
