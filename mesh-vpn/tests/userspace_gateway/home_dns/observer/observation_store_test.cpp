#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"

#include <gtest/gtest.h>

#include "home_runtime/home_endpoint_fixture.hpp"
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {
namespace {

using home_runtime::HomeDnsFailure;
using home_runtime::HomeDnsOutcome;
using home_runtime::HomeDnsTransport;

class HomeRuntimeObservationStoreTest : public home_runtime::test::HomeEndpointTest {};

TEST_F(HomeRuntimeObservationStoreTest, RecordsIntoTheClientsHomeDnsObservationState) {
    const home_runtime::HomeEndpointHandles handles = bound(client_opens());
    const auto store = home_runtime_dns_observation_store(handles.authorization);
    ASSERT_TRUE(store);
    const auto first = store->next_home_dns_observation(HomeDnsTransport::Tcp);
    const auto second = store->next_home_dns_observation(HomeDnsTransport::Tcp);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ordinal + 1, second->ordinal);
    ASSERT_TRUE(store->record_home_dns_observation(*second, HomeDnsOutcome{2, true, HomeDnsFailure::ErrorResponse}));
    // An older query's outcome does not replace a newer one.
    ASSERT_TRUE(store->record_home_dns_observation(*first, HomeDnsOutcome{0, false, std::nullopt}));
    const auto reading = home_runtime::read_home_dns_observation(handles);
    ASSERT_TRUE(reading && *reading);
    const home_runtime::HomeDnsObservation seen = home_runtime::home_dns_observation_snapshot(**reading);
    EXPECT_EQ(seen.query_ordinal, second->ordinal);
    EXPECT_EQ(seen.transport, HomeDnsTransport::Tcp);
    EXPECT_EQ(seen.outcome, (HomeDnsOutcome{2, true, HomeDnsFailure::ErrorResponse}));
    // An inconsistent outcome is refused by the state.
    EXPECT_FALSE(store->record_home_dns_observation(*second, HomeDnsOutcome{2, true, HomeDnsFailure::Timeout}));
}

TEST_F(HomeRuntimeObservationStoreTest, AnAuthorizationWithoutAnEndpointRecordHasNoStore) {
    const home_runtime::HomeEndpointHandles handles = bound(client_opens());
    EXPECT_FALSE(
        home_runtime_dns_observation_store(active_authorization(home_runtime::test::binding_of(*client_opens(0x52)))));
    EXPECT_TRUE(home_runtime_dns_observation_store(handles.authorization));
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
