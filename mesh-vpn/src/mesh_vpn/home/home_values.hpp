// Checked Home values: the 16-byte identifiers of the Home protocol and the
// Home policy generation, each a type that cannot hold zero, and the check
// of the interface a Home host uses for its home network. Code that holds
// one of these types needs no check of its own. Shared by the configuration
// checks, the Home policy checks and the Home protocol code.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_records.hpp"

namespace korvane::mesh_vpn::home {

// A 16-byte identifier that is never all zero; Tag keeps the kinds apart.
template <class Tag>
class NonZeroId {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    const Bytes& bytes() const { return bytes_; }
    friend bool operator==(const NonZeroId&, const NonZeroId&) = default;

    // The identifier, or the protocol error "<Tag::name> is zero".
    static std::expected<NonZeroId, errors::ServiceError> require(std::span<const std::uint8_t, 16> bytes) {
        for (auto byte : bytes) {
            if (byte != 0) {
                NonZeroId id;
                std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
                return id;
            }
        }
        return errors::protocol_error(std::string(Tag::name) + " is zero");
    }

private:
    NonZeroId() = default;
    Bytes bytes_{};
};

struct HomeAttemptIdTag {
    static constexpr std::string_view name = "HomeAttemptId";
};
struct HomeSessionIdTag {
    static constexpr std::string_view name = "HomeSessionId";
};
struct HomePresenceNonceTag {
    static constexpr std::string_view name = "HomePresenceNonce";
};

using HomeAttemptId = NonZeroId<HomeAttemptIdTag>;
using HomeSessionId = NonZeroId<HomeSessionIdTag>;
using HomePresenceNonce = NonZeroId<HomePresenceNonceTag>;

std::expected<HomeAttemptId, errors::ServiceError> require_home_attempt_id(std::span<const std::uint8_t, 16> bytes);
std::expected<HomeSessionId, errors::ServiceError> require_home_session_id(std::span<const std::uint8_t, 16> bytes);
std::expected<HomePresenceNonce, errors::ServiceError> require_home_presence_nonce(
    std::span<const std::uint8_t, 16> bytes);

// A Home policy generation, never zero.
class HomePolicyGeneration {
public:
    std::uint64_t value() const { return value_; }
    friend auto operator<=>(const HomePolicyGeneration&, const HomePolicyGeneration&) = default;

private:
    friend std::expected<HomePolicyGeneration, errors::ServiceError> require_home_policy_generation(
        std::uint64_t value);
    explicit HomePolicyGeneration(std::uint64_t value) : value_(value) {}
    std::uint64_t value_;
};

std::expected<HomePolicyGeneration, errors::ServiceError> require_home_policy_generation(std::uint64_t value);

// The name (a plain interface name, or a braced upper-case interface
// identifier), the form (only the hardware form runs here) and the hardware
// address (not all zero, not a group address), in that order.
std::expected<void, errors::ServiceError> validate_interface_selection(const HomeInterfaceSelection& selection);

}  // namespace korvane::mesh_vpn::home
