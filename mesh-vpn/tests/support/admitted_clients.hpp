// Test helper: clients admitted straight into a host's admission table,
// classic (an address from the pool, no routes) or Home (an active Home
// authorization whose session identifier is the client's seed byte, granted
// by password when a proof is given), at the context's admission clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "support/home_lan_policy.hpp"

namespace korvane::test_support {

inline mesh_vpn::admission::AuthenticatedIdentity admission_identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return mesh_vpn::admission::AuthenticatedIdentity(relay::crypto::IdentityKey::from_seed(seed).public_key());
}

// Inserts under the write lock, then wakes the admission watchers.
inline void insert_admitted(mesh_vpn::admission::AdmissionContext& context,
                            const mesh_vpn::admission::AdmissionEntryPtr& entry) {
    {
        mesh_vpn::admission::AdmissionTableWrite table(context);
        mesh_vpn::admission::insert_admission(*table, entry);
    }
    mesh_vpn::admission::notify_admission_changed(context);
}

inline mesh_vpn::admission::AdmissionEntryPtr admit_classic_client(mesh_vpn::admission::AdmissionContext& context,
                                                                   std::uint8_t client) {
    using namespace mesh_vpn::admission;
    auto lease = allocate_vpn_host_address(context.address_pool());
    EXPECT_TRUE(lease);
    auto entry =
        std::make_shared<AdmissionEntry>(admission_identity(client), std::move(*lease), std::vector<ClientRoute>{},
                                         std::nullopt, admission_clock_millis(context));
    insert_admitted(context, entry);
    return entry;
}

inline mesh_vpn::admission::AdmissionEntryPtr admit_home_client(
    mesh_vpn::admission::AdmissionContext& context, const std::shared_ptr<platform::runtime::ManualClock>& clock,
    std::uint8_t client, std::optional<mesh_vpn::admission::PasswordProof> proof = std::nullopt) {
    using namespace mesh_vpn::admission;
    using namespace std::chrono_literals;
    home_authorization::HomeLeaseRecord record;
    record.home_session_id.fill(client);
    auto lease = std::make_shared<HomeAdmissionLease>(HomeAdmissionLease{
        home_authorization::create_active_home_authorization(clock, record, {clock->now() + 1h, {}}), proof.has_value(),
        proof, std::make_shared<AddressLease>(std::move(*allocate_vpn_host_address(context.address_pool()))), nullptr});
    auto entry = std::make_shared<AdmissionEntry>(admission_identity(client), lease, admission_clock_millis(context));
    insert_admitted(context, entry);
    return entry;
}

// A Home client admitted with `policy` as its granted policy and an active
// authorization bound to `session`, on the next addresses of the pool.
inline mesh_vpn::admission::AdmissionEntryPtr admit_home_client_with_policy(
    mesh_vpn::admission::AdmissionContext& context, std::shared_ptr<platform::runtime::Clock> clock,
    std::uint8_t client, std::shared_ptr<const mesh_vpn::home_helper::HomeNetworkPolicy> policy,
    mesh_vpn::admission::home_authorization::PeerSessionBinding session) {
    using namespace mesh_vpn::admission;
    home_authorization::HomeLeaseRecord record;
    record.home_session_id.fill(client);
    std::array<std::uint8_t, 16> attempt{};
    attempt.fill(client);
    auto admitted = std::make_shared<home_admission::HomeAdmissionRecord>(
        mesh_vpn::vpn_messages::HomeAdmissionRequest{.attempt_id = *mesh_vpn::home::HomeAttemptId::require(attempt)},
        record.home_session_id, 0, std::move(policy));
    auto lease = std::make_shared<HomeAdmissionLease>(HomeAdmissionLease{
        home_authorization::create_active_home_authorization(std::move(clock), record, session), false, std::nullopt,
        std::make_shared<AddressLease>(std::move(*allocate_vpn_host_address(context.address_pool()))),
        std::move(admitted)});
    auto entry = std::make_shared<AdmissionEntry>(admission_identity(client), lease, admission_clock_millis(context));
    insert_admitted(context, entry);
    return entry;
}

}  // namespace korvane::test_support
