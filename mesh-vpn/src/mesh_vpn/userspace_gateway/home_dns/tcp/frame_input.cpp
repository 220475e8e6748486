/*
 * Assembles one frame over as many calls as it takes, with all progress kept in `input`, so a
 * split may fall at any byte. Each call resumes the prefix or the body and hands out the frame,
 * with its reservation, on the call that completes it. Bytes after that frame stay untaken for a
 * later call, which needs a new reservation.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/frame_input.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

using errors::ServiceError;

std::expected<HomeDnsTcpFeed, ServiceError> feed_home_dns_tcp_input(HomeDnsTcpInput& input,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    platform::runtime::Instant now) {
    if (!input.reservation)
        return std::unexpected(ServiceError{ServiceError::State{std::string(kHomeDnsInputNoReservationText)}});
    // Set once per frame, so later chunks do not extend it.
    if (!input.frame_deadline) input.frame_deadline = now + kHomeDnsFrameLimit;
    HomeDnsTcpFeed feed;
    while (input.prefix_taken < 2 && feed.taken < bytes.size()) {
        input.prefix[input.prefix_taken++] = bytes[feed.taken++];
        if (input.prefix_taken < 2) continue;
        // Bytes 0x01 0x2C give 256 + 44 = 300.
        const std::size_t length = (std::size_t{input.prefix[0]} << 8) | input.prefix[1];
        if (length == 0)
            return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kHomeDnsFrameInvalidText)}});
        input.body.assign(length, 0);
        input.body_filled = 0;
    }
    if (input.prefix_taken < 2) return feed;
    // With 300 expected, 298 filled and 10 bytes left, 2 are copied and 8 stay with the caller.
    const std::size_t count = std::min(bytes.size() - feed.taken, input.body.size() - input.body_filled);
    if (count > 0) std::memcpy(input.body.data() + input.body_filled, bytes.data() + feed.taken, count);
    input.body_filled += count;
    feed.taken += count;
    if (input.body_filled < input.body.size()) return feed;
    if (!input.reservation)
        return std::unexpected(ServiceError{ServiceError::State{std::string(kHomeDnsInputLostReservationText)}});
    feed.frame.emplace(HomeDnsTcpFrame{std::move(*input.reservation), std::move(input.body)});
    // A moved-from optional still holds a value; without the reset the next frame would pass the
    // reservation check.
    input.reservation.reset();
    input.body = {};
    input.prefix_taken = 0;
    input.body_filled = 0;
    input.frame_deadline.reset();
    return feed;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
