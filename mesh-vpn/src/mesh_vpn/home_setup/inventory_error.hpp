// Errors of the Home host's network inventory checks, reported as their
// text: in logs, inside other errors and to users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::mesh_vpn::home_setup {

// Why the Home host's network inventory or home resolver checks fail.
struct HomeInventoryError {
    enum class Kind : std::uint8_t {
        InventoryFailed,  // carries a text
        TooManyInterfaces,
        AddressBoundExceeded,
        NetworkBoundExceeded,
        ResolverBoundExceeded,
        SelectedInterfaceIneligible,
        SelectedInterfaceChanged,
        SelectedNetworksChanged,
        ApprovedNetworksPending,
        LoopbackResolverConsentRequired,
        ResolverUnanswered,
        ZeroProbeTimeout,
        InvalidPolicy,  // carries a text
    };

    Kind kind;
    std::string text;  // only for InventoryFailed and InvalidPolicy

    static HomeInventoryError inventory_failed(std::string text) { return {Kind::InventoryFailed, std::move(text)}; }
    static HomeInventoryError invalid_policy(std::string text) { return {Kind::InvalidPolicy, std::move(text)}; }
    friend bool operator==(const HomeInventoryError&, const HomeInventoryError&) = default;
};

void home_inventory_error_display(const HomeInventoryError& error, std::string& out);
std::string to_string(const HomeInventoryError& error);
std::string debug_form(const HomeInventoryError& error);

}  // namespace korvane::mesh_vpn::home_setup
