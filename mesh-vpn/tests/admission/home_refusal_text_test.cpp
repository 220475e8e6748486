/*
 * Passes connection results to home_refusal_text and compares the complete outcome: a notice with
 * title and body, a question for the password, or permission to continue. Small builders wrap
 * refusals and expected outcomes so that a table row stays readable. Rows pair a failure with
 * whether a password had been sent, since the same failure can need a different answer then.
 * Expected texts are written out in full, so any change of wording in the code must be made here
 * too.
 */
#include "mesh_vpn/admission/home_refusal_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::admission;
using namespace korvane::mesh_vpn::errors;
using Outcome = HomeConnectOutcome;

// Passed to every call, and expected back unchanged in the outcomes that carry a home.
const std::string home = "home.example";
// In the table its presence alone matters; the accepted case also checks that the value itself is
// handed on.
const std::string password = "correct horse battery";

// The inner braces build the notice and the outer ones the outcome around it, so a comparison
// covers kind, title and body together.
Outcome notice(std::string title, std::string body) {
    return {Outcome::Notice{title, body}};
}
// Without a message this is the plain first question. A message is expected when a sent password
// was wrong or the home reports too many attempts.
Outcome ask(std::optional<std::string> message = std::nullopt) {
    return {Outcome::AskPassword{home, message}};
}

// The default message appears in no expected text, so rows that use it also prove that the host's
// own words are not shown for those reasons.
HomeConnectFailure rejected(HomeAdmissionRefusal reason, std::string message = "host says no") {
    return ServiceError{ServiceError::HomeRejected{reason, std::move(message)}};
}
// Shorthand for refusals that are a bare kind with no further detail.
HomeConnectFailure rejected(HomeRefusalKind kind, std::string message = "host says no") {
    return rejected(HomeAdmissionRefusal(kind), std::move(message));
}
// nullopt stands for a denial that gives no reason, which has a general notice of its own.
HomeConnectFailure denied(std::optional<HomeAccessDenial> reason) {
    return rejected(HomeAdmissionRefusal::access_denied(reason));
}

// Expected in two rows, both with a password sent: when the host asks for pairing, and when it
// does not allow the device. Advice about pairing codes alone would mislead someone who came with
// a password.
const std::string password_off =
    "This home no longer accepts an access password. Ask the home's owner to turn password access back on, or pair "
    "this device with a pairing code.";
// Shared by the invalid-renewal and unrecognized kinds, which lead to the same notice.
const std::string refused_connection =
    "Home refused this connection. Connect again, and update this app if it keeps happening.";
// Shared by the update-required and unsupported-mode kinds, which lead to the same notice.
const std::string update_body =
    "Update your Home device before reconnecting. The app will not fall back to an older full-tunnel policy.";

struct Row {
    HomeConnectFailure failure;
    // True passes the password to the function, false passes nullopt.
    bool password_sent;
    Outcome outcome;
};

// Having sent a password changes the answer for three failures: pairing required, device not
// allowed, and busy. Busy, for example, is a notice to wait without a password, but a new password
// question with a warning about wrong attempts after one. Password required gives the same plain
// question in both cases.
TEST(HomeRefusalText, EveryFailureAndPasswordCase) {
    using SE = ServiceError;
    // Transport errors, timeouts and an unavailable home become "Home not reached"; configuration
    // and route errors become "Home couldn't be checked". Both carry the error's text as the body.
    // Stale policy, stale session and reconnect required pass the host's message through, while
    // the other refusals use fixed texts. The refusal built from the bytes 3 and 9 gets the same
    // notice as a denial without a reason.
    const Row rows[] = {
        {HostAnswerPasswordRequired{}, false, ask()},
        {HostAnswerPasswordRequired{}, true, ask()},
        {HostAnswerPairingRequired{}, false,
         notice("This home needs pairing",
                "A host's public ID is not a device-pairing code. This home requires device pairing. On your home "
                "host, choose Add device, then paste or scan the pairing code shown there.")},
        {HostAnswerPairingRequired{}, true, notice("Password access is off", password_off)},
        {SE{SE::Mesh{"no relay"}}, false, notice("Home not reached", "mesh transport error: no relay")},
        {SE{SE::RelayReadinessTimeout{"d"}}, true, notice("Home not reached", "mesh relay readiness timed out: d")},
        {SE{SE::ConnectionTimeout{"192.0.2.1:9"}}, false,
         notice("Home not reached", "connection to 192.0.2.1:9 timed out")},
        {SE{SE::HomeUnavailable{}}, false,
         notice("Home not reached", "Home is not responding. Check that your home host is running and connected.")},
        {SE{SE::Config{"x"}}, false, notice("Home couldn't be checked", "configuration error: x")},
        {SE{SE::HomeRouteOverlap{}}, true,
         notice("Home couldn't be checked", "Home route overlaps the current network")},
        {rejected(HomeRefusalKind::UpdateRequired), false, notice("Update your Home device to connect", update_body)},
        {rejected(HomeRefusalKind::UnsupportedMode), true, notice("Update your Home device to connect", update_body)},
        {rejected(HomeRefusalKind::UnsupportedBackend), false,
         notice("This isn't a Korvane home host",
                "This address belongs to a VPN gateway, not a Korvane home host. Add your home again with its pairing "
                "code.")},
        {denied(HomeAccessDenial::DeviceNotAllowed), false,
         notice("This device was removed from this home",
                "This home no longer allows this device. On your home host, choose Add device, then paste or scan the "
                "pairing code it shows.")},
        {denied(HomeAccessDenial::DeviceNotAllowed), true, notice("Password access is off", password_off)},
        {denied(HomeAccessDenial::AuthenticationFailed), true,
         notice("This device couldn't be verified",
                "Home couldn't verify this device's approval. Pair this device again and confirm the verification code "
                "with the Home owner in the Home host administration.")},
        {denied(HomeAccessDenial::PolicyPending), false,
         notice("Waiting for Korvane to confirm this device",
                "Home hasn't received this device's approval from the Korvane account yet. Korvane is still confirming "
                "this device with your home host. Connect again in a minute.")},
        {denied(HomeAccessDenial::HostNotLinked), false,
         notice("This host isn't linked to Korvane",
                "This home host isn't linked to a Korvane account. Ask the Home owner to open the host administration "
                "and link it to a Korvane account, then retry.")},
        {denied(std::nullopt), false,
         notice("This home refused this device",
                "Home refused this device. Pair this device again and ask the Home owner to approve it in the Home "
                "host administration.")},
        {rejected(HomeAdmissionRefusal::from_bytes(3, 9)), true,
         notice("This home refused this device",
                "Home refused this device. Pair this device again and ask the Home owner to approve it in the Home "
                "host administration.")},
        {rejected(HomeAdmissionRefusal::home_internet_refused(HomeInternetDenial::HostLanOnly)), false,
         notice("This home host doesn't allow using its internet",
                "To use home internet, open the host administration and turn on Internet access. You can still choose "
                "Connect to home.")},
        {rejected(HomeRefusalKind::InvalidPolicy), false,
         notice("Your home host needs attention",
                "Home's network settings need review. Ask the Home owner to open the host administration and check the "
                "home network.")},
        {rejected(HomeRefusalKind::StalePolicy, "Home policy changed"), false,
         notice("Home couldn't be checked", "Home policy changed")},
        {rejected(HomeRefusalKind::StaleSession, "X"), true, notice("Home couldn't be checked", "X")},
        {rejected(HomeRefusalKind::ReconnectRequired, "Reconnect to the current Home session"), false,
         notice("Home couldn't be checked", "Reconnect to the current Home session")},
        {rejected(HomeRefusalKind::InvalidRenewal), false,
         notice("This home refused the connection", refused_connection)},
        {rejected(HomeRefusalKind::Unrecognized), true, notice("This home refused the connection", refused_connection)},
        {rejected(HomeRefusalKind::AddressCapacity), false,
         notice("This home is full",
                "Home has no free connection addresses right now. Disconnect another device from this home or try "
                "again later.")},
        {rejected(HomeRefusalKind::Busy), false,
         notice("Home is busy", "Home is busy right now. Wait a moment, then connect again.")},
        {rejected(HomeRefusalKind::Busy), true,
         ask("Too many wrong access passwords were tried for this home. Wait a minute, then try again.")},
        {rejected(HomeRefusalKind::PasswordRequired), false, ask()},
        {rejected(HomeRefusalKind::PasswordRequired), true, ask()},
        {rejected(HomeRefusalKind::PasswordRejected), true,
         ask("That access password isn't correct for this home. Check it and try again.")},
    };
    // Rows have no names, so a failure reports the index, counted from 0.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // Both branches of the conditional must give an optional, hence the explicit std::optional
        // around the password.
        EXPECT_EQ(home_refusal_text(row.failure, home, row.password_sent ? std::optional(password) : std::nullopt),
                  row.outcome)
            << "row " << i;
    }
}

TEST(HomeRefusalText, AcceptedHandsOnHomeAndPasswordAndDropsTheAnswerText) {
    // The host's "welcome" has no place in the outcome; home and password pass through as given.
    EXPECT_EQ(home_refusal_text(HostAnswerAccepted{"welcome"}, home, password),
              (Outcome{Outcome::Continue{home, password}}));
    // A password that was not sent stays absent and does not turn into an empty string.
    EXPECT_EQ(home_refusal_text(HostAnswerAccepted{"welcome"}, home, std::nullopt),
              (Outcome{Outcome::Continue{home, std::nullopt}}));
}

TEST(HomeRefusalText, PasswordAccessOffBodyLength) {
    // The text is joined from two literals of 110 and 32 characters, 142 together. A space lost or
    // doubled at the seam would change the sum.
    EXPECT_EQ(password_off.size(), 142u);
    // Called directly with a home alone, it builds the same question that the table expects for a
    // busy home after a password was sent.
    EXPECT_EQ(password_attempts_limited_message("h"),
              (Outcome{Outcome::AskPassword{
                  "h", "Too many wrong access passwords were tried for this home. Wait a minute, then try again."}}));
}

}  // namespace
