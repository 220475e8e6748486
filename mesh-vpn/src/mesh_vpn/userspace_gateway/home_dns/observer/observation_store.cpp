/*
 * Adapts the Home runtime's observation calls to the store interface: the factory resolves an
 * authorization to its endpoint record once, and the store then uses the same handles both to take
 * a token and to record under it.
 */
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"

#include <utility>

#include "mesh_vpn/home_runtime/dns_observation_state.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {

namespace {

using errors::ServiceError;

class HomeRuntimeObservationStore final : public HomeDnsObservationStore {
public:
    explicit HomeRuntimeObservationStore(home_runtime::HomeEndpointHandles handles) : handles_(std::move(handles)) {}

    std::expected<HomeDnsObservationToken, ServiceError> next_home_dns_observation(
        home_runtime::HomeDnsTransport transport) override {
        auto ticket = home_runtime::next_home_dns_observation(handles_, static_cast<std::uint32_t>(transport));
        // A refused ticket's error goes to the caller unchanged, and no token is made to record
        // under.
        if (!ticket) return std::unexpected(std::move(ticket.error()));
        return HomeDnsObservationToken{ticket->sequence, transport};
    }

    std::expected<void, ServiceError> record_home_dns_observation(
        const HomeDnsObservationToken& token, const home_runtime::HomeDnsOutcome& outcome) override {
        home_runtime::HomeDnsObservation observation;
        // The token's one number fills both fields: a ticket with sequence 7 is recorded with
        // sequence 7 and query_ordinal 7.
        observation.sequence = token.ordinal;
        observation.query_ordinal = token.ordinal;
        observation.transport = token.transport;
        observation.outcome = outcome;
        return home_runtime::record_home_dns_observation(handles_, observation, 0);
    }

private:
    home_runtime::HomeEndpointHandles handles_;
};

}  // namespace

std::shared_ptr<HomeDnsObservationStore> home_runtime_dns_observation_store(
    const admission::home_authorization::HomeAuthorization& authorization) {
    if (!authorization.endpoint()) return nullptr;
    // The lock gives null once the record is gone, and the cast gives null for a record of another
    // type, so the one check below covers both.
    auto record =
        std::dynamic_pointer_cast<const home_runtime::HomeEndpointRecord>(authorization.endpoint()->link.lock());
    if (!record) return nullptr;
    return std::make_shared<HomeRuntimeObservationStore>(
        home_runtime::HomeEndpointHandles{authorization, std::move(record)});
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
