// The assembly of a client's DNS-over-TCP query frames from the bytes of
// its connection, any number at a time: a 2-byte big-endian length N, then
// exactly N bytes. A frame starts only with a Home budget reservation held
// for it, and has 5 s from its first byte to complete (the deadline is kept
// here; the caller watches it).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::chrono::seconds kHomeDnsFrameLimit{5};

inline constexpr std::string_view kHomeDnsFrameInvalidText =
    "Home DNS TCP frame is incomplete or has an invalid length";
inline constexpr std::string_view kHomeDnsInputNoReservationText = "Home DNS input has no query reservation";
inline constexpr std::string_view kHomeDnsInputLostReservationText = "Home DNS input lost query reservation";

struct HomeDnsTcpInput {
    std::optional<home_budget::HomeReservation> reservation;
    std::uint8_t prefix_taken = 0;  // 0 to 2
    std::array<std::uint8_t, 2> prefix{};
    std::vector<std::uint8_t> body;
    std::size_t body_filled = 0;
    std::optional<platform::runtime::Instant> frame_deadline;

    // From the first byte taken until the frame is complete.
    bool frame_under_way() const { return prefix_taken > 0; }
};

struct HomeDnsTcpFrame {
    home_budget::HomeReservation reservation;
    std::vector<std::uint8_t> body;
};

struct HomeDnsTcpFeed {
    std::size_t taken = 0;
    std::optional<HomeDnsTcpFrame> frame;
};

// Takes a prefix of `bytes` (not empty) into `input`, at most up to the end
// of the current frame. A frame with N = 0 fails with `Protocol` "Home DNS
// TCP frame is incomplete or has an invalid length"; without a held
// reservation, `State` "Home DNS input has no query reservation".
std::expected<HomeDnsTcpFeed, errors::ServiceError> feed_home_dns_tcp_input(HomeDnsTcpInput& input,
                                                                            std::span<const std::uint8_t> bytes,
                                                                            platform::runtime::Instant now);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
