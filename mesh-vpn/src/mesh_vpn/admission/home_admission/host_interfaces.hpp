// What Home admission needs of the Home runtime and the Home setup, as
// narrow interfaces the host fills: the state of the host's account link,
// the network inventory with its change monitor (and the shared, locked
// check of it against the Home host policy that admissions run), and the
// derivation of a client's Home policy.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

// The values of the host link state.
inline constexpr std::uint8_t kHostLinkReady = 255;
inline constexpr std::uint8_t kHostLinkPending = 3;
inline constexpr std::uint8_t kHostLinkNotLinked = 4;

// The host's link to its Korvane account.
class HomeHostLink {
public:
    virtual ~HomeHostLink() = default;
    // 255 ready, 3 no link record yet, 4 not linked (or linked elsewhere).
    virtual std::uint8_t home_host_link_state() const = 0;
};

// The host's network as the Home setup surveys it.
class HomeNetworkInventory {
public:
    virtual ~HomeNetworkInventory() = default;
    // Refreshes the change monitor: true when the host's network may have
    // changed since the previous refresh (the first refresh included).
    virtual bool refresh_change_monitor() = 0;
    // Surveys the host's network; blocking, run on the blocking pool.
    virtual std::expected<home_setup::HomeInventory, home_setup::HomeInventoryError> take_inventory() = 0;
};

// The admissions' shared check of the host's network against the Home
// host policy: one lock, so at most one survey runs at a time, and the
// last survey kept until the change monitor reports a change.
class HomeNetworkCheck {
public:
    explicit HomeNetworkCheck(std::shared_ptr<HomeNetworkInventory> inventory) : inventory_(std::move(inventory)) {}

    // Success when the (cached or fresh) inventory matches the policy; the
    // survey's or the check's error otherwise.
    platform::runtime::Task<std::expected<void, home_setup::HomeInventoryError>> check(
        const home::HostHomePolicy& policy);

    // How many surveys have been started.
    std::uint64_t surveys() const { return surveys_.load(); }

private:
    std::shared_ptr<HomeNetworkInventory> inventory_;
    platform::runtime::Semaphore lock_{1};
    // Under `lock_`.
    std::shared_ptr<const home_setup::HomeInventory> cached_;
    std::atomic<std::uint64_t> surveys_{0};
};

// The client Home policy (routes and DNS) for the Home host policy, the
// requested mode and strict DNS, validated; the host reads its resolver
// state for it.
using ClientHomePolicyDerivation = std::function<std::expected<home_helper::HomeNetworkPolicy, errors::ServiceError>(
    const home::HostHomePolicy& policy, home_helper::HomePolicyMode mode, bool strict_dns)>;

}  // namespace korvane::mesh_vpn::admission::home_admission
