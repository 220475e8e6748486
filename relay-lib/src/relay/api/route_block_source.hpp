// What the circuits offer payload builders: a routed block for the current
// route to a target, built around a payload and mined at a difficulty. The
// circuit pool implements it; chat blocks and block refreshes call it. It is
// declared here, beside those callers, so that they need no circuit code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/identity_key.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::api {

// A block together with the route bytes it was built for.
struct RouteBlock {
    wire::Block block;
    std::vector<std::uint8_t> route;
};

class RouteBlockSource {
public:
    virtual ~RouteBlockSource() = default;

    // Validates the difficulty, builds a block for the route to `target` with
    // `payload` as its data (on `original_route` when given) and mines it.
    // Failures are texts that callers return unchanged.
    virtual std::expected<RouteBlock, std::string> create_route_block(
        std::string_view target, std::vector<std::uint8_t> payload, const pow::Difficulty& difficulty,
        const crypto::IdentityKey& identity, std::optional<std::span<const std::uint8_t>> original_route) = 0;
};

}  // namespace korvane::relay::api
