/*
 * Pins the diagnostic text of the admission, connection, DNS, probe and sharing values, so that a
 * renamed or reordered value cannot change that text unnoticed.
 */
#include "mesh_vpn/admission/home_status.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::admission;

TEST(HomeStatus, DiagnosticForms) {
    EXPECT_EQ(debug_form(HomeAdmissionKind::Initial), "Initial");
    EXPECT_EQ(debug_form(HomeAdmissionKind::Replace), "Replace");
    EXPECT_EQ(debug_form(HomeAdmissionKind::Renew), "Renew");
    EXPECT_EQ(debug_form(HomeAdmissionKind::Probe), "Probe");
    // The constants are written in lower case with underscores, but the text is "HomeOnly"; it
    // cannot be taken from the identifier.
    EXPECT_EQ(debug_form(HomeConnectionMode::home_only), "HomeOnly");
    EXPECT_EQ(debug_form(HomeConnectionMode::home_internet), "HomeInternet");
    EXPECT_EQ(debug_form(HomeDnsTransport::UdpAndTcp), "UdpAndTcp");
    EXPECT_EQ(debug_form(HomeDnsTransport::UdpOnly), "UdpOnly");
    EXPECT_EQ(debug_form(HomeResolverChoice::StrictHome), "StrictHome");
    EXPECT_EQ(debug_form(HomeResolverChoice::CurrentNetwork), "CurrentNetwork");
    EXPECT_EQ(debug_form(HomeResolverChoice::HostFallback), "HostFallback");
    EXPECT_EQ(debug_form(PresenceProbeKind::AwaitsReply), "AwaitsReply");
    EXPECT_EQ(debug_form(PresenceProbeKind::Reply), "Reply");
    // A grant holds one of two alternatives. The granted one prints as a bare word, while a
    // refusal wraps its reason, as in "Refused(Capacity)".
    EXPECT_EQ(debug_form(SharingGrant{SharingGranted{}}), "Granted");
    EXPECT_EQ(debug_form(SharingGrant{SharingRefusal::SharingDisabled}), "Refused(SharingDisabled)");
    EXPECT_EQ(debug_form(SharingGrant{SharingRefusal::TargetUnavailable}), "Refused(TargetUnavailable)");
    EXPECT_EQ(debug_form(SharingGrant{SharingRefusal::NotMember}), "Refused(NotMember)");
    EXPECT_EQ(debug_form(SharingGrant{SharingRefusal::Capacity}), "Refused(Capacity)");
}

}  // namespace
