// The route lease of one Home activation: the main-table routes it owns
// (relay host routes that keep the relays on the underlay, and the Home
// routes through the tunnel), installed as one transaction, extended by
// AddRelays while active, and removed exactly (last first) on release or
// when the last reference goes. Routes that existed before are never
// touched. The lease keeps the recovery journal's list of routes equal to
// what it owns. Also the AddRelays executor, which drives the lease and the
// policy routing of the activation one after the other. Lease operations
// are blocking (each a blocking-pool job of its caller); the executor is a
// task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/route/installer/system_route.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::route {

inline constexpr std::string_view kRouteLeaseActiveText = "route lease is already active";
inline constexpr std::string_view kRouteLeaseNotActiveText = "route lease is not active";
inline constexpr std::string_view kRelayInsideHomeRoutesText =
    "A Home relay exclusion lies inside the admitted Home routes";

// Shared by reference count between the activation and its jobs; `mutex`
// guards every other member and is held for a whole operation, netlink
// exchanges included. Dropped while it still owns routes, it withdraws them
// (`drop_route_lease`).
class RouteLease {
public:
    // `journal` (none: nothing recorded) receives the owned routes.
    explicit RouteLease(std::shared_ptr<native_home::linux::PolicyJournal> journal = nullptr);
    RouteLease(const RouteLease&) = delete;
    RouteLease& operator=(const RouteLease&) = delete;
    ~RouteLease();

    std::mutex mutex;
    // Every route this lease installed, in installation order.
    std::vector<installer::SystemRoute> owned_routes;
    bool active = false;
    std::uint32_t tunnel_index = 0;
    // Relays whose host route the lease has handled, ascending (IPv4 first).
    std::set<platform::records::IpAddress> excluded_relays;
    std::shared_ptr<native_home::linux::PolicyJournal> journal;
};

// The relays of a request that the lease does not exclude yet, once each,
// ascending.
std::set<platform::records::IpAddress> collect_new_relays(const RouteLease& lease,
                                                          std::span<const platform::records::IpAddress> relays);

// Installs the host routes of the new relays, then the Home routes through
// the tunnel; the first failure removes what this call installed and is
// returned, leaving the lease inactive. State "route lease is already
// active" on an active lease.
std::expected<void, errors::ServiceError> activate_route_lease(
    RouteLease& lease, std::uint32_t tunnel_index, const std::vector<platform::records::IpNetwork>& home_routes,
    const std::vector<platform::records::IpAddress>& relays);

// Installs the host routes of the new relays (none: the tables are not
// read); State "route lease is not active" on an inactive lease.
std::expected<void, errors::ServiceError> add_lease_relays(RouteLease& lease,
                                                           const std::vector<platform::records::IpAddress>& relays);

// Deactivates the lease and withdraws its routes, last first. The lease's
// list empties whatever the outcome; routes that could not be removed stay
// in the journal for the guardian or the next start, and the last failure
// is returned. The excluded relays stay.
std::expected<void, errors::ServiceError> release_route_lease(RouteLease& lease);

// The end of the lease: withdraws what it still owns and logs a failure
// ("route lease cleanup was incomplete").
void drop_route_lease(RouteLease& lease);

// What AddRelays works on in one active Home connection.
struct AddRelaysTarget {
    std::shared_ptr<RouteLease> route_lease;
    std::shared_ptr<native_home::linux::NativeRouteLease> policy_routing;
    // Home-only mode: the admitted Home routes, which relays must lie
    // outside. Home internet mode: none.
    std::optional<home_helper::protocol::AddressRangeSet> home_only_routes;
};

// Checks the relays (Security kRelayInsideHomeRoutesText in Home-only mode
// for a relay inside the Home routes), adds them to the lease as one
// blocking job (a failed job: Route "route worker failed: <cause>"), then
// adds their exclusion rules to the policy routing, when the activation has
// one, as a second job (State "Home policy routing worker failed: <cause>").
// A failure of the second step leaves the relay routes owned by the lease.
platform::runtime::Task<std::expected<void, errors::ServiceError>> execute_add_relays(
    AddRelaysTarget target, std::vector<platform::records::IpAddress> relays);

}  // namespace korvane::mesh_vpn::route
