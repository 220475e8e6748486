// The Home DNS observation state of one Home client's authorization: the
// observation tickets the DNS observer takes before each query it watches,
// the record of how each query ended, and the read of the newest one. Each
// operation checks the handles before it takes the state's lock and again
// under it, so an authorization that ended meanwhile is not counted. A
// lock a writer left by an exception reads as "Home authorization state is
// unavailable"; a count at 2^64-1 marks the state exhausted for good.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"

namespace korvane::mesh_vpn::home_runtime {

using admission::home_authorization::HomeDnsLatestObservation;

// Flag bit of a repeated observation.
inline constexpr std::uint64_t kHomeDnsRepeatFlag = std::uint64_t{1} << 32;

// Leave to watch one query: the handles' references and the sequence
// number (the first ticket carries 1).
struct HomeDnsObservationTicket {
    HomeAuthorization authorization;
    std::shared_ptr<const HomeEndpointRecord> record;
    std::uint64_t sequence = 0;
    std::uint32_t kind = 0;
};

struct HomeDnsObservationReading {
    platform::runtime::Duration age{};
    HomeDnsLatestObservation observation;
};

ServiceError dns_observation_exhausted();

// Errors: the handles' check; State "Home DNS observation is not
// applicable"; "Home authorization state is unavailable"; "Home DNS
// observation counter is exhausted".
std::expected<HomeDnsObservationTicket, ServiceError> next_home_dns_observation(const HomeEndpointHandles& handles,
                                                                                std::uint32_t kind);

// The newest recorded observation with its age (0 when the clock reads
// earlier), or none yet; the same errors except "not applicable".
std::expected<std::optional<HomeDnsObservationReading>, ServiceError> read_home_dns_observation(
    const HomeEndpointHandles& handles);

// The reading as the acceptance carries it: the recorded values with the
// reading's age. A result that records a failure kind is a failed query of
// that kind; the response code travels when one was recorded.
HomeDnsObservation home_dns_observation_snapshot(const HomeDnsObservationReading& reading);

// Records how one query ended: the outcome must pass
// `check_dns_observation_outcome` and the handles their check. An
// observation not newer than the last recorded one changes nothing.
std::expected<void, ServiceError> record_home_dns_observation(const HomeEndpointHandles& handles,
                                                              const HomeDnsObservation& observation,
                                                              std::uint64_t flags);

}  // namespace korvane::mesh_vpn::home_runtime
