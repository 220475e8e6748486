/*
 * Turns the result of a connect attempt into the window's next step, keeping no state between
 * calls. An accepted answer continues the connection, a password request opens the prompt, and a
 * pairing request becomes a notice. An error goes one level deeper: a Home rejection is sorted by
 * its kind, and an access denial again by its reason, while other errors get a notice carrying
 * their own text. Whether a password was sent is worked out once and passed down, because the same
 * refusal reads differently after a password attempt.
 */
#include "mesh_vpn/admission/home_refusal_text.hpp"

namespace korvane::mesh_vpn::admission {

namespace {

using Outcome = HomeConnectOutcome;
using errors::HomeAccessDenial;
using errors::HomeRefusalKind;
using errors::ServiceError;

// Shared by the two paths that end here after a password was sent: a denial with
// `DeviceNotAllowed` and a pairing-required answer. Keeping one text makes both read the same to
// the user.
constexpr std::string_view password_access_off_body =
    "This home no longer accepts an access password. Ask the home's owner to turn password "
    "access back on, or pair this device with a pairing code.";

Outcome notice(std::string_view title, std::string body) {
    return {Outcome::Notice{std::string(title), std::move(body)}};
}

// A body with a hint: the text, one space, then the hint.
Outcome notice(std::string_view title, std::string_view text, std::string_view hint) {
    // The joining space is added here, so neither part should carry one at the seam: "Home refused
    // this device." and "Pair this device again..." become two sentences of one body.
    return notice(title, std::string(text) + " " + std::string(hint));
}

// Without a message the prompt opens plain, as for a first request; with one it also shows why the
// last attempt failed.
Outcome ask_password(std::string home, std::optional<std::string> message = std::nullopt) {
    return {Outcome::AskPassword{std::move(home), std::move(message)}};
}

// An access refusal that names no reason this build knows.
Outcome device_refused() {
    return notice("This home refused this device", "Home refused this device.",
                  "Pair this device again and ask the Home owner to approve it in the Home "
                  "host administration.");
}

// An empty reason and a reason value outside the switch both end in the general device refusal, so
// the user always gets a notice.
Outcome access_denied(std::optional<HomeAccessDenial> reason, bool password_sent) {
    if (!reason) {
        return device_refused();
    }
    switch (*reason) {
        case HomeAccessDenial::DeviceNotAllowed:
            // With a password sent, the refusal is put down to password access being turned off;
            // without one, the device was relying on its pairing, so the text says it was removed
            // and asks for a new pairing code.
            if (password_sent) {
                return notice("Password access is off", std::string(password_access_off_body));
            }
            return notice("This device was removed from this home",
                          "This home no longer allows this device. On your home host, choose Add "
                          "device, then paste or scan the pairing code it shows.");
        case HomeAccessDenial::AuthenticationFailed:
            return notice("This device couldn't be verified", "Home couldn't verify this device's approval.",
                          "Pair this device again and confirm the verification code with the Home "
                          "owner in the Home host administration.");
        case HomeAccessDenial::PolicyPending:
            return notice("Waiting for Korvane to confirm this device",
                          "Home hasn't received this device's approval from the Korvane account yet.",
                          "Korvane is still confirming this device with your home host. Connect "
                          "again in a minute.");
        case HomeAccessDenial::HostNotLinked:
            return notice("This host isn't linked to Korvane", "This home host isn't linked to a Korvane account.",
                          "Ask the Home owner to open the host administration and link it to a "
                          "Korvane account, then retry.");
    }
    return device_refused();
}

// Takes the rejection and the home text by value so that their strings can be moved into the
// outcome. The switch has no default: a kind that breaks out or isn't listed falls through to the
// general refusal at the end.
Outcome rejected(ServiceError::HomeRejected rejection, std::string home, bool password_sent) {
    switch (rejection.reason.kind()) {
        case HomeRefusalKind::UpdateRequired:
        case HomeRefusalKind::UnsupportedMode:
            return notice("Update your Home device to connect",
                          "Update your Home device before reconnecting. The app will not fall back to "
                          "an older full-tunnel policy.");
        case HomeRefusalKind::UnsupportedBackend:
            return notice("This isn't a Korvane home host",
                          "This address belongs to a VPN gateway, not a Korvane home host. Add your "
                          "home again with its pairing code.");
        case HomeRefusalKind::AccessDenied: return access_denied(rejection.reason.access_denial(), password_sent);
        case HomeRefusalKind::HomeInternetRefused:
            return notice("This home host doesn't allow using its internet",
                          "To use home internet, open the host administration and turn on Internet "
                          "access. You can still choose Connect to home.");
        case HomeRefusalKind::InvalidPolicy:
            return notice("Your home host needs attention",
                          "Home's network settings need review. Ask the Home owner to open the host "
                          "administration and check the home network.");
        // These kinds have no fixed wording here; the notice shows the message carried by the
        // rejection itself, the one place in this switch where that message reaches the user.
        case HomeRefusalKind::StalePolicy:
        case HomeRefusalKind::StaleSession:
        case HomeRefusalKind::ReconnectRequired:
            return notice("Home couldn't be checked", std::move(rejection.message));
        // Neither kind gives the user anything specific to act on, so both share the closing
        // notice.
        case HomeRefusalKind::InvalidRenewal:
        case HomeRefusalKind::Unrecognized: break;
        case HomeRefusalKind::AddressCapacity:
            return notice("This home is full",
                          "Home has no free connection addresses right now. Disconnect another device "
                          "from this home or try again later.");
        case HomeRefusalKind::Busy:
            // After a password attempt, busy is shown as too many wrong passwords and reopens the
            // prompt with a wait message. Without a password it is only a notice to try again.
            if (password_sent) {
                return password_attempts_limited_message(home);
            }
            return notice("Home is busy", "Home is busy right now. Wait a moment, then connect again.");
        case HomeRefusalKind::PasswordRequired: return ask_password(std::move(home));
        case HomeRefusalKind::PasswordRejected:
            return ask_password(std::move(home),
                                "That access password isn't correct for this home. Check it and try "
                                "again.");
    }
    return notice("This home refused the connection",
                  "Home refused this connection. Connect again, and update this app if it keeps "
                  "happening.");
}

// Decides only the title of the general error notice: these kinds give "Home not reached", other
// kinds "Home couldn't be checked". The body is the error's text either way.
bool not_reached(const ServiceError& error) {
    return error.is<ServiceError::Mesh>() || error.is<ServiceError::RelayReadinessTimeout>() ||
           error.is<ServiceError::ConnectionTimeout>() || error.is<ServiceError::HomeUnavailable>();
}

}  // namespace

// Sits outside the unnamed namespace because the header offers it to other code; that declaration
// also lets `rejected` call it above. The view is copied, so the caller's string needn't outlive
// the call.
HomeConnectOutcome password_attempts_limited_message(std::string_view home) {
    return ask_password(std::string(home),
                        "Too many wrong access passwords were tried for this home. Wait a minute, "
                        "then try again.");
}

HomeConnectOutcome home_refusal_text(HomeConnectFailure failure, std::string home,
                                     std::optional<std::string> password) {
    // Tests presence, not content: an empty password string still counts as sent.
    const bool password_sent = password.has_value();
    if (std::holds_alternative<HostAnswerAccepted>(failure)) {
        // Hands back the same home and password the attempt used; an absent password stays absent,
        // so the next step can tell the two apart.
        return {Outcome::Continue{std::move(home), std::move(password)}};
    }
    if (std::holds_alternative<HostAnswerPasswordRequired>(failure)) {
        return ask_password(std::move(home));
    }
    if (std::holds_alternative<HostAnswerPairingRequired>(failure)) {
        if (password_sent) {
            return notice("Password access is off", std::string(password_access_off_body));
        }
        return notice("This home needs pairing",
                      "A host's public ID is not a device-pairing code. This home requires device "
                      "pairing. On your home host, choose Add device, then paste or scan the "
                      "pairing code shown there.");
    }
    // The three answers have returned by now, so the error is what remains. A new alternative
    // added to `HomeConnectFailure` without its own branch above would make `std::get` throw.
    // Binding by reference lets the rejection be moved out of `failure` instead of copied.
    auto& error = std::get<ServiceError>(failure);
    if (auto* rejection = std::get_if<ServiceError::HomeRejected>(&error.kind)) {
        return rejected(std::move(*rejection), std::move(home), password_sent);
    }
    // Reached only when the error is not a Home rejection, so nothing has been moved out of it and
    // its text is still whole.
    return notice(not_reached(error) ? "Home not reached" : "Home couldn't be checked", errors::to_string(error));
}

}  // namespace korvane::mesh_vpn::admission
