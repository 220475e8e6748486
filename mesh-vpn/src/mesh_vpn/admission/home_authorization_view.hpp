// What code outside Home admission reads of one Home client authorization:
// whether it is still current, which authorization it is, and the values
// shown beside the Home DNS observations accepted under it. Home admission's
// authorization implements it; the status hub binds one and accepts DNS
// observations only under it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::admission {

// The Home DNS mode byte of an admission whose DNS observations are not
// kept (its client resolves through the current network).
inline constexpr std::uint8_t kDnsObservationsExcluded = 1;

class HomeAuthorizationView {
public:
    virtual ~HomeAuthorizationView() = default;

    // Success while this is the current, unexpired, uncancelled
    // authorization with matching keys and identifiers; otherwise the
    // authorization's own error (or the state error "Home authorization
    // state is unavailable").
    virtual std::expected<void, errors::ServiceError> check_current() const = 0;

    // One address for every view of the same authorization: two views name
    // the same authorization exactly when their identities are equal.
    virtual const void* identity() const noexcept = 0;

    // The Home DNS mode byte of the admission record the authorization was
    // granted under; `kDnsObservationsExcluded` keeps observations out.
    virtual std::uint8_t dns_mode() const = 0;

    // The Home policy generation and the 16-byte Home session identifier
    // the authorization was issued for.
    virtual std::uint64_t policy_generation() const = 0;
    virtual std::array<std::uint8_t, 16> home_session_id() const = 0;
};

// A shared handle, as the status hub keeps it.
using HomeAuthorizationHandle = std::shared_ptr<const HomeAuthorizationView>;

inline bool same_authorization(const HomeAuthorizationView& a, const HomeAuthorizationView& b) noexcept {
    return a.identity() == b.identity();
}

}  // namespace korvane::mesh_vpn::admission
