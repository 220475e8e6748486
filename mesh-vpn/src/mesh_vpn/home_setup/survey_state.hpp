// Inside Home setup: the shared state's lock and cache as the survey and
// the multicast-DNS scope use them, and blocking jobs awaited as inventory
// results.
#pragma once

#include <memory>
#include <type_traits>

#include "mesh_vpn/home_setup/survey.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_setup {

// The result of a blocking job: a job that failed or was cancelled is
// InventoryFailed with the job's error text. (Jobs are spawned outside the
// `co_await` expression: this compiler destroys temporaries of a coroutine
// call inside one twice.)
template <class R>
R joined_result(platform::runtime::JoinResult<R> joined) {
    if (!joined) return std::unexpected(HomeInventoryError::inventory_failed(joined.error().message()));
    return std::move(*joined);
}

struct InventoryAccess {
    static platform::runtime::Task<std::expected<platform::runtime::SemaphorePermit, HomeInventoryError>> lock(
        HomeSetupState& state) {
        auto permit = co_await state.lock_.acquire();
        if (!permit) co_return std::unexpected(HomeInventoryError::inventory_failed("inventory lock closed"));
        co_return std::move(*permit);
    }

    static const ResolverSources& sources(HomeSetupState& state) { return state.sources_; }

    // Under the lock: the cached inventory when the change socket saw no
    // change, else a fresh one (cached while the socket is open). A fresh
    // read drops the scope table.
    static platform::runtime::Task<InventoryResult<std::shared_ptr<const HomeInventory>>> current_inventory(
        HomeSetupState& state) {
        using Result = InventoryResult<std::shared_ptr<const HomeInventory>>;
        const bool changed = poll_network_change(state.change_);
        if (!changed && state.cached_) co_return Result(std::in_place, state.cached_);
        state.cached_.reset();
        state.scope_.reset();
        auto job = platform::runtime::spawn_blocking([] { return read_home_inventory(); });
        auto fresh = joined_result(co_await job.join());
        if (!fresh) co_return Result(std::unexpect, std::move(fresh.error()));
        auto made = std::make_shared<const HomeInventory>(std::move(*fresh));
        if (state.change_.socket) state.cached_ = made;
        co_return Result(std::in_place, std::move(made));
    }

    static NetworkChangeState& change(HomeSetupState& state) { return state.change_; }
    static std::optional<MdnsScopeTable>& scope(HomeSetupState& state) { return state.scope_; }
    static bool& warned(HomeSetupState& state) { return state.warned_without_notifications_; }
};

}  // namespace korvane::mesh_vpn::home_setup
