/*
 * Pins the two texts of each listed inventory error: the display form from to_string and the debug
 * form from debug_form. Each table row builds one error and holds both expected strings, and a
 * single loop compares them exactly. Errors made by the two factory functions carry a detail,
 * which display puts after a colon and debug puts in quotes and parentheses after the kind's name.
 * The other rows have an empty detail, and their debug form is the bare kind name.
 */
#include "mesh_vpn/home_setup/inventory_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::home_setup;

TEST(HomeInventoryError, Texts) {
    using K = HomeInventoryError::Kind;
    // The expected texts are views of string literals, so they stay valid for the whole test.
    const struct {
        HomeInventoryError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {HomeInventoryError::inventory_failed("netlink dump failed"), "network inventory failed: netlink dump failed",
         R"(InventoryFailed("netlink dump failed"))"},
        {{K::TooManyInterfaces, {}}, "too many physical network interfaces were discovered", "TooManyInterfaces"},
        {{K::AddressBoundExceeded, {}},
         "network interface inventory exceeded its address bound",
         "AddressBoundExceeded"},
        {{K::NetworkBoundExceeded, {}},
         "network interface inventory exceeded its connected-network bound",
         "NetworkBoundExceeded"},
        {{K::ResolverBoundExceeded, {}}, "resolver inventory exceeded its bound", "ResolverBoundExceeded"},
        {{K::SelectedInterfaceIneligible, {}},
         "the selected interface is absent or no longer eligible",
         "SelectedInterfaceIneligible"},
        {{K::SelectedInterfaceChanged, {}}, "the selected interface identity changed", "SelectedInterfaceChanged"},
        {{K::SelectedNetworksChanged, {}},
         "the selected interface connected networks changed",
         "SelectedNetworksChanged"},
        {{K::ApprovedNetworksPending, {}},
         "the selected interface has not yet connected every approved network",
         "ApprovedNetworksPending"},
        {{K::LoopbackResolverConsentRequired, {}},
         "loopback resolver use requires explicit consent",
         "LoopbackResolverConsentRequired"},
        {{K::ResolverUnanswered, {}}, "the home DNS resolver did not answer over UDP", "ResolverUnanswered"},
        {{K::ZeroProbeTimeout, {}}, "resolver probe timeout must be nonzero", "ZeroProbeTimeout"},
        {HomeInventoryError::invalid_policy("no approved network"), "Home policy is invalid: no approved network",
         R"(InvalidPolicy("no approved network"))"},
    };
    for (const auto& row : rows) {
        // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows; the
        // printed text tells which row it was.
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
