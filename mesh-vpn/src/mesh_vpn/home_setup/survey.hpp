// The Home host's network survey and the state every inventory user shares:
// the inventory lock (held across the blocking work it awaits), the network
// change socket, the inventory cached while that socket is open, and the
// multicast-DNS scope table built from it. The network preflight surveys
// and checks the selected interface here; the Home multicast DNS lanes ask
// `home_mdns_scope` (mdns_scope.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_setup/change_socket.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "mesh_vpn/home_setup/resolver_survey.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_setup {

struct HomeNetworkSurvey {
    HomeInventory inventory;
    std::vector<ResolverCandidate> resolvers;  // sorted
};

// The machine's interfaces, the inventory, systemd-resolved's per-link
// servers of inventory links (failures of busctl are silent), then the two
// resolver files; the candidates sorted. An interface listing the kernel
// refuses is InventoryFailed with its words. Blocking.
std::expected<HomeNetworkSurvey, HomeInventoryError> survey_home_network(const ResolverSources& sources);

// The inventory of the machine's interfaces now. Blocking.
std::expected<HomeInventory, HomeInventoryError> read_home_inventory();

// One process's shared inventory state. The program uses the one
// `home_setup_state()` gives; tests make their own with their own resolver
// files (and so their own change socket, in their own namespace).
class HomeSetupState {
public:
    explicit HomeSetupState(ResolverSources sources = {}) : sources_(std::move(sources)) {}
    HomeSetupState(const HomeSetupState&) = delete;
    HomeSetupState& operator=(const HomeSetupState&) = delete;

    // Under the lock: whether a change socket is open now.
    bool notifications_open() const { return static_cast<bool>(change_.socket); }

private:
    friend struct InventoryAccess;
    platform::runtime::Semaphore lock_{1};
    ResolverSources sources_;
    NetworkChangeState change_;
    std::shared_ptr<const HomeInventory> cached_;
    std::optional<MdnsScopeTable> scope_;
    bool warned_without_notifications_ = false;
};

HomeSetupState& home_setup_state();

template <class T>
using InventoryResult = std::expected<T, HomeInventoryError>;

// Takes the inventory lock, surveys on the blocking pool and releases the
// lock. A blocking job that failed or was cancelled is InventoryFailed
// with the job's error text.
platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_under_inventory_lock(HomeSetupState& state);

// The survey, then the selected-interface check on its inventory; the
// survey, or the first error.
platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_and_evaluate(HomeSetupState& state,
                                                                                const home::HostHomePolicy& policy);
platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_and_evaluate(const home::HostHomePolicy& policy);

// Under the inventory lock: polls the change socket and reuses the cached
// inventory when nothing changed, else reads it afresh (cached while the
// socket is open); then the selected-interface check. For a caller that
// waits for approved networks to come up.
platform::runtime::Task<InventoryResult<void>> evaluate_current_inventory(HomeSetupState& state,
                                                                          const home::HostHomePolicy& policy);

}  // namespace korvane::mesh_vpn::home_setup
