/*
 * Checks how a refusal is turned into text and bytes and read back. A refusal is a kind plus an
 * optional detail, and the tables compare its diagnostic text, its log text and its two byte forms
 * with fixed values. The byte forms differ in one point: the message form can tell a missing
 * detail from detail 0. The last refusal test feeds in bytes without a name, which must neither
 * fail nor turn into a known reason.
 */
#include "mesh_vpn/errors/home_refusal.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::errors;

// The two forms differ for AccessDenied: the diagnostic one shows the reason as an optional, Some
// or None, and the log one shows the bare reason or nothing. For detail 2, which has no name, the
// diagnostic form says None while the log keeps the number, so the value can still be found there.
TEST(HomeAdmissionRefusal, DiagnosticAndLogForms) {
    const struct {
        HomeAdmissionRefusal refusal;
        std::string_view debug;
        std::string_view log;
    } rows[] = {
        {HomeAdmissionRefusal(HomeRefusalKind::UpdateRequired), "UpdateRequired", "UpdateRequired"},
        {HomeAdmissionRefusal(HomeRefusalKind::UnsupportedMode), "UnsupportedMode", "UnsupportedMode"},
        {HomeAdmissionRefusal(HomeRefusalKind::UnsupportedBackend), "UnsupportedBackend", "UnsupportedBackend"},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed),
         "AccessDenied(Some(DeviceNotAllowed))", "AccessDenied(DeviceNotAllowed)"},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::AuthenticationFailed),
         "AccessDenied(Some(AuthenticationFailed))", "AccessDenied(AuthenticationFailed)"},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::PolicyPending), "AccessDenied(Some(PolicyPending))",
         "AccessDenied(PolicyPending)"},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::HostNotLinked), "AccessDenied(Some(HostNotLinked))",
         "AccessDenied(HostNotLinked)"},
        {HomeAdmissionRefusal::access_denied(std::nullopt), "AccessDenied(None)", "AccessDenied"},
        // A detail value this build does not know.
        {HomeAdmissionRefusal::from_bytes(3, 2), "AccessDenied(None)", "AccessDenied(2)"},
        {HomeAdmissionRefusal::home_internet_refused(HomeInternetDenial::HostLanOnly),
         "HomeInternetRefused(HostLanOnly)", "HomeInternetRefused(HostLanOnly)"},
        {HomeAdmissionRefusal(HomeRefusalKind::InvalidPolicy), "InvalidPolicy", "InvalidPolicy"},
        {HomeAdmissionRefusal(HomeRefusalKind::StalePolicy), "StalePolicy", "StalePolicy"},
        {HomeAdmissionRefusal(HomeRefusalKind::StaleSession), "StaleSession", "StaleSession"},
        {HomeAdmissionRefusal(HomeRefusalKind::InvalidRenewal), "InvalidRenewal", "InvalidRenewal"},
        {HomeAdmissionRefusal(HomeRefusalKind::ReconnectRequired), "ReconnectRequired", "ReconnectRequired"},
        {HomeAdmissionRefusal(HomeRefusalKind::AddressCapacity), "AddressCapacity", "AddressCapacity"},
        {HomeAdmissionRefusal(HomeRefusalKind::Busy), "Busy", "Busy"},
        {HomeAdmissionRefusal(HomeRefusalKind::PasswordRequired), "PasswordRequired", "PasswordRequired"},
        {HomeAdmissionRefusal(HomeRefusalKind::PasswordRejected), "PasswordRejected", "PasswordRejected"},
        {HomeAdmissionRefusal(HomeRefusalKind::Unrecognized), "Unrecognized", "Unrecognized"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(debug_form(row.refusal), row.debug);
        EXPECT_EQ(log_form(row.refusal), row.log);
    }
}

// These numbers pass between builds, so a changed value here means that peers no longer understand
// each other.
TEST(HomeAdmissionRefusal, BytesOfKindAndDetail) {
    // Detail 0 is a real reason, DeviceNotAllowed, and detail_byte is also 0 when there is none.
    // The message form adds one to keep them apart: 0 becomes 1, and 0 is left for none. The named
    // access reasons skip 2.
    const struct {
        HomeAdmissionRefusal refusal;
        std::uint8_t kind;
        std::uint8_t detail;
        std::uint8_t message_detail;  // value plus one, 0 for none
    } rows[] = {
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed), 3, 0, 1},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::AuthenticationFailed), 3, 1, 2},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::PolicyPending), 3, 3, 4},
        {HomeAdmissionRefusal::access_denied(HomeAccessDenial::HostNotLinked), 3, 4, 5},
        {HomeAdmissionRefusal::access_denied(std::nullopt), 3, 0, 0},
        {HomeAdmissionRefusal::home_internet_refused(HomeInternetDenial::HostLanOnly), 4, 0, 1},
        {HomeAdmissionRefusal(HomeRefusalKind::UpdateRequired), 0, 0, 0},
        {HomeAdmissionRefusal(HomeRefusalKind::Unrecognized), 14, 0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<std::uint8_t>(row.refusal.kind()), row.kind);
        EXPECT_EQ(row.refusal.detail_byte(), row.detail);
        EXPECT_EQ(row.refusal.message_detail(), row.message_detail);
        // The way back works from the message form, as the plain bytes 3 and 0 fit two of the
        // rows.
        EXPECT_EQ(HomeAdmissionRefusal::from_message(row.kind, row.message_detail), row.refusal);
    }
}

TEST(HomeAdmissionRefusal, UnknownBytesStayUnknown) {
    // An unknown kind byte is unrecognized, and a detail is dropped from
    // kinds that have none.
    EXPECT_EQ(HomeAdmissionRefusal::from_bytes(15, std::nullopt).kind(), HomeRefusalKind::Unrecognized);
    // Detail 7 is dropped together with the unknown kind, so nothing of it can be read as a
    // reason.
    EXPECT_EQ(HomeAdmissionRefusal::from_bytes(255, 7).detail(), std::nullopt);
    // Kind 11 is Busy, which has no detail, so the result equals a plain Busy.
    EXPECT_EQ(HomeAdmissionRefusal::from_bytes(11, 4), HomeAdmissionRefusal(HomeRefusalKind::Busy));
    // An unknown detail names no reason but travels unchanged.
    const auto unknown = HomeAdmissionRefusal::from_message(3, 3);
    // Message detail 3 stands for detail 2. No reason has that value, so access_denial is empty,
    // but detail still gives 2 and the message form gives 3 again.
    EXPECT_EQ(unknown.access_denial(), std::nullopt);
    EXPECT_EQ(unknown.detail(), 2);
    EXPECT_EQ(unknown.message_detail(), 3);
    EXPECT_EQ(HomeAdmissionRefusal::from_bytes(4, 1).home_internet_denial(), std::nullopt);
    // Here the diagnostic form shows the unknown number, unlike for AccessDenied, where it says
    // None.
    EXPECT_EQ(debug_form(HomeAdmissionRefusal::from_bytes(4, 1)), "HomeInternetRefused(1)");
}

// The value holds either the available state or a denial, and the text names the denial in
// brackets.
TEST(HomeInternetAvailability, DiagnosticForm) {
    EXPECT_EQ(debug_form(HomeInternetAvailability{HomeInternetAvailable{}}), "Available");
    EXPECT_EQ(debug_form(HomeInternetAvailability{HomeInternetDenial::HostLanOnly}), "Refused(HostLanOnly)");
}

}  // namespace
