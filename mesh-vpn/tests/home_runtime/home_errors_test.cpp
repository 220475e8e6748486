#include "mesh_vpn/home_runtime/home_errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::home_runtime;

TEST(HomeDirectoryFrameError, Texts) {
    using E = HomeDirectoryFrameError;
    const struct {
        E error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {E::NotDirectoryFrame, "frame is not a Home directory frame", "NotDirectoryFrame"},
        {E::FrameTooLarge, "Home directory frame exceeds its size limit", "FrameTooLarge"},
        {E::MalformedFrame, "malformed Home directory frame", "MalformedFrame"},
        {E::UnsupportedVersion, "unsupported Home directory version", "UnsupportedVersion"},
        {E::WrongDirection, "Home directory frame is not valid in this direction", "WrongDirection"},
        {E::InvalidRevision, "Home directory revision is invalid", "InvalidRevision"},
        {E::SharingUnavailable, "Home directory lists members while sharing is unavailable", "SharingUnavailable"},
        {E::TooManyMembers, "Home directory exceeds its member limit", "TooManyMembers"},
        {E::InvalidMemberIdentity, "Home directory member identity is invalid", "InvalidMemberIdentity"},
        {E::InvalidDisplayName, "Home directory member display name is invalid", "InvalidDisplayName"},
        {E::DuplicateMember, "Home directory lists a member twice", "DuplicateMember"},
        {E::ListsRecipientOrHost, "Home directory lists the recipient or the Home host", "ListsRecipientOrHost"},
        {E::SelfIntroduction, "Home introduction targets its own sender", "SelfIntroduction"},
    };
    for (const auto& row : rows) {
        std::string sink;
        home_directory_frame_error_display(row.error, sink);
        EXPECT_EQ(sink, row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

TEST(HomeInventoryError, Texts) {
    using K = HomeInventoryError::Kind;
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
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
