// Where strict Home DNS over TCP records how a client's queries ended: an
// observation token taken for a query before it is resolved, and the
// outcome recorded under that token once it is known. The Home runtime's
// Home DNS observation state is the store in the programs
// (`home_runtime_dns_observation_store`); tests give a recording one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {

// Leave to record one query's outcome: its ordinal and transport.
struct HomeDnsObservationToken {
    std::uint64_t ordinal = 0;
    home_runtime::HomeDnsTransport transport = home_runtime::HomeDnsTransport::Tcp;
    friend bool operator==(const HomeDnsObservationToken&, const HomeDnsObservationToken&) = default;
};

class HomeDnsObservationStore {
public:
    virtual ~HomeDnsObservationStore() = default;
    virtual std::expected<HomeDnsObservationToken, errors::ServiceError> next_home_dns_observation(
        home_runtime::HomeDnsTransport transport) = 0;
    virtual std::expected<void, errors::ServiceError> record_home_dns_observation(
        const HomeDnsObservationToken& token, const home_runtime::HomeDnsOutcome& outcome) = 0;
};

// The client's Home DNS observation state behind `authorization`: none when
// the authorization is not bound to a live endpoint record of the Home
// runtime (nothing is recorded then).
std::shared_ptr<HomeDnsObservationStore> home_runtime_dns_observation_store(
    const admission::home_authorization::HomeAuthorization& authorization);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
