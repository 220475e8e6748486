/*
 * Answers whether the host's network still fits the Home host policy, surveying the network only
 * when no kept survey can serve. The whole check runs under one permit, so concurrent callers
 * queue and a later one reuses the survey an earlier one stored.
 */
#include "mesh_vpn/admission/home_admission/host_interfaces.hpp"

#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

using home_setup::HomeInventory;
using home_setup::HomeInventoryError;

platform::runtime::Task<std::expected<void, HomeInventoryError>> HomeNetworkCheck::check(
    const home::HostHomePolicy& policy) {
    auto held = co_await lock_.acquire(1);
    if (!held) co_return std::unexpected(HomeInventoryError::inventory_failed("Home setup lock closed"));
    if (inventory_->refresh_change_monitor()) cached_.reset();
    if (!cached_) {
        ++surveys_;
        // The job holds its own reference to the inventory, since it can outlive a dropped check.
        auto job = platform::runtime::spawn_blocking(
            [inventory = inventory_]() -> std::expected<HomeInventory, HomeInventoryError> {
                return inventory->take_inventory();
            });
        auto finished = co_await job.join();
        if (!finished) co_return std::unexpected(HomeInventoryError::inventory_failed("network inventory failed"));
        // A failed survey stores nothing, so the next check surveys again even if the monitor
        // reports no further change.
        if (!*finished) co_return std::unexpected(std::move(finished->error()));
        cached_ = std::make_shared<const HomeInventory>(std::move(**finished));
    }
    const auto inventory = cached_;
    const auto matched = home_setup::evaluate_selected_interface(policy, *inventory);
    if (!matched) co_return std::unexpected(matched.error());
    co_return std::expected<void, HomeInventoryError>{};
}

}  // namespace korvane::mesh_vpn::admission::home_admission
