#include "mesh_vpn/home_setup/survey.hpp"

#include "mesh_vpn/home_setup/survey_state.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_setup {

std::expected<HomeInventory, HomeInventoryError> read_home_inventory() {
    auto interfaces = list_home_interfaces();
    if (!interfaces)
        return std::unexpected(HomeInventoryError::inventory_failed(service_error_words(interfaces.error())));
    return build_home_inventory(*interfaces);
}

std::expected<HomeNetworkSurvey, HomeInventoryError> survey_home_network(const ResolverSources& sources) {
    auto interfaces = list_home_interfaces();
    if (!interfaces)
        return std::unexpected(HomeInventoryError::inventory_failed(service_error_words(interfaces.error())));
    auto inventory = build_home_inventory(*interfaces);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    HomeNetworkSurvey survey{std::move(*inventory), {}};
    if (const auto output = run_resolved_dns_query(sources.busctl)) {
        if (const auto servers = read_resolved_link_servers(*output)) {
            auto added = add_resolved_link_servers(survey.resolvers, *servers, *interfaces, survey.inventory);
            if (!added) return std::unexpected(std::move(added.error()));
        }
    }
    for (const auto& [path, source] : {std::pair{sources.resolved_resolv_conf, ResolverSource::ResolvedResolvConf},
                                       std::pair{sources.system_resolv_conf, ResolverSource::SystemResolvConf}}) {
        auto added = add_resolver_file(survey.resolvers, path, source);
        if (!added) return std::unexpected(std::move(added.error()));
    }
    sort_resolver_candidates(survey.resolvers);
    return survey;
}

HomeSetupState& home_setup_state() {
    static HomeSetupState state;
    return state;
}

platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_under_inventory_lock(HomeSetupState& state) {
    auto held = co_await InventoryAccess::lock(state);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto job = platform::runtime::spawn_blocking(
        [sources = InventoryAccess::sources(state)] { return survey_home_network(sources); });
    co_return joined_result(co_await job.join());
}

platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_and_evaluate(HomeSetupState& state,
                                                                                const home::HostHomePolicy& policy) {
    auto survey = co_await survey_under_inventory_lock(state);
    if (!survey) co_return survey;
    if (auto selected = evaluate_selected_interface(policy, survey->inventory); !selected) {
        co_return std::unexpected(std::move(selected.error()));
    }
    co_return survey;
}

platform::runtime::Task<InventoryResult<HomeNetworkSurvey>> survey_and_evaluate(const home::HostHomePolicy& policy) {
    co_return co_await survey_and_evaluate(home_setup_state(), policy);
}

platform::runtime::Task<InventoryResult<void>> evaluate_current_inventory(HomeSetupState& state,
                                                                          const home::HostHomePolicy& policy) {
    auto held = co_await InventoryAccess::lock(state);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto inventory = co_await InventoryAccess::current_inventory(state);
    if (!inventory) co_return std::unexpected(std::move(inventory.error()));
    if (auto selected = evaluate_selected_interface(policy, **inventory); !selected) {
        co_return std::unexpected(std::move(selected.error()));
    }
    co_return InventoryResult<void>{};
}

}  // namespace korvane::mesh_vpn::home_setup
