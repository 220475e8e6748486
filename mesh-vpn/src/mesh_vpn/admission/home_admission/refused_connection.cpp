/*
 * Picks at most one notice for the selected saved Home, in two steps of fixed order. A refusal is
 * mapped first, by its kind and, for a denied access, by its detail; when that gives no notice,
 * the state of the saved password decides whether a reminder is shown. Nothing is kept between
 * calls: the result depends on the view alone. The view's password flag chooses wording in the
 * first step and is a condition of the second.
 */
#include "mesh_vpn/admission/home_admission/refused_connection.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

namespace {

using errors::HomeAccessDenial;
using errors::HomeRefusalKind;
using Action = HomeNoticeAction;

HomeRefusalNotice notice(std::string title, std::string body, std::optional<std::string> hint,
                         std::optional<Action> action) {
    return HomeRefusalNotice{std::move(title), std::move(body), std::move(hint), action};
}

std::optional<HomeRefusalNotice> access_denied_notice(const errors::HomeAdmissionRefusal& refusal, bool password_home) {
    // A refusal without a detail is switched on as 0xff; a value that has no case leaves the
    // switch for the general refusal at the end.
    switch (refusal.access_denial().value_or(static_cast<HomeAccessDenial>(0xff))) {
        case HomeAccessDenial::DeviceNotAllowed:
            // Both sorts of Home offer removal here, but for a password Home the text speaks of
            // password access, not of a removed device.
            if (password_home) {
                return notice("This home no longer accepts an access password",
                              "Ask the home's owner to turn password access back on, or remove this home from this "
                              "computer.",
                              std::nullopt, Action::RemoveHome);
            }
            return notice("This device was removed from this home", "This computer can't connect to this home anymore.",
                          "The home's owner removed this device from the home. You can remove this home from this "
                          "computer.",
                          Action::RemoveHome);
        case HomeAccessDenial::AuthenticationFailed:
            return notice("This device couldn't be verified", "Home couldn't verify this device's approval.",
                          "Pair this device again and confirm the verification code with the Home owner in the Home "
                          "host administration.",
                          Action::PairAgain);
        case HomeAccessDenial::PolicyPending:
            return notice("Waiting for Korvane to confirm this device",
                          "Home hasn't received this device's approval from the Korvane account yet.",
                          "Korvane is still confirming this device with your home host. Connect again in a minute.",
                          Action::RetryLater);
        case HomeAccessDenial::HostNotLinked:
            return notice("This host isn't linked to Korvane", "This home host isn't linked to a Korvane account.",
                          "Ask the Home owner to open the host administration and link it to a Korvane account, then "
                          "retry.",
                          Action::RetryLater);
    }
    // With no default in the switch, a compiler can warn about a denial that has no case; until it
    // gets one, it is shown with this text.
    return notice("This home refused this device", "Home refused this device.",
                  "Pair this device again and ask the Home owner to approve it in the Home host administration.",
                  Action::PairAgain);
}

// An empty result means that the kind has no notice of its own; the caller then goes on to the
// password reminder.
std::optional<HomeRefusalNotice> refusal_notice(const errors::HomeAdmissionRefusal& refusal, bool password_home) {
    switch (refusal.kind()) {
        // No action is offered, because the remedy lies on the Home device and not in this app.
        case HomeRefusalKind::UpdateRequired:
        case HomeRefusalKind::UnsupportedMode:
            return notice("Update your Home device to connect",
                          "Update your Home device before reconnecting. The app will not fall back to an older "
                          "full-tunnel policy.",
                          std::nullopt, std::nullopt);
        case HomeRefusalKind::UnsupportedBackend:
            return notice("This isn't a Korvane home host",
                          "This address belongs to a VPN gateway, not a Korvane home host. Add your home again with "
                          "its pairing code.",
                          std::nullopt, Action::PairAgain);
        // The only kind whose notice depends on the refusal's detail.
        case HomeRefusalKind::AccessDenied: return access_denied_notice(refusal, password_home);
        case HomeRefusalKind::HomeInternetRefused:
            return notice("This home host doesn't allow using its internet",
                          "To use home internet, open the host administration and turn on Internet access. You can "
                          "still choose Connect to home.",
                          std::nullopt, std::nullopt);
        case HomeRefusalKind::InvalidPolicy:
            return notice("Your home host needs attention",
                          "Home's network settings need review. Ask the Home owner to open the host administration "
                          "and check the home network.",
                          std::nullopt, std::nullopt);
        case HomeRefusalKind::InvalidRenewal:
        case HomeRefusalKind::Unrecognized:
            return notice("This home refused the connection",
                          "Home refused this connection. Connect again, and update this app if it keeps happening.",
                          std::nullopt, Action::RetryLater);
        case HomeRefusalKind::AddressCapacity:
            return notice("This home is full",
                          "Home has no free connection addresses right now. Disconnect another device from this home "
                          "or try again later.",
                          std::nullopt, Action::RetryLater);
        // One kind, two readings: a password Home is told of too many wrong passwords and offered
        // password entry, any other Home is told to wait and retry.
        case HomeRefusalKind::Busy:
            if (password_home) {
                return notice("Too many password attempts",
                              "Too many wrong access passwords were tried for this home. Wait a minute, then try "
                              "again.",
                              std::nullopt, Action::EnterPassword);
            }
            return notice("Home is busy", "Home is busy right now. Wait a moment, then connect again.", std::nullopt,
                          Action::RetryLater);
        case HomeRefusalKind::PasswordRequired:
            return notice("This home asks for its access password", "Enter the home's access password to connect.",
                          std::nullopt, Action::EnterPassword);
        case HomeRefusalKind::PasswordRejected:
            return notice("The access password wasn't accepted",
                          "This home didn't accept the saved access password. Enter the current one to connect.",
                          std::nullopt, Action::EnterPassword);
        // These kinds show nothing themselves, but do not silence the reminder: a `StaleSession`
        // in state 4, for a password Home with no saved password, still ends in the request to
        // enter one.
        case HomeRefusalKind::StalePolicy:
        case HomeRefusalKind::StaleSession:
        case HomeRefusalKind::ReconnectRequired: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HomeRefusalNotice> home_refused_connection(const HomeRefusalView& view) {
    // The status may belong to another host than the selected Home. If host A refused while Home B
    // is selected, A's refusal is passed over and only B's saved password is looked at.
    const bool counts = view.connection_state == kConnectionStateRefused && view.status_host == view.saved_host;
    if (counts && view.refusal) {
        if (auto shown = refusal_notice(*view.refusal, view.password_access)) return shown;
    }
    // States 1 to 3 hold the reminder back; 0 and 4 let it through, so it can follow a refusal
    // that did not count or gave no notice. Hosts are not compared here, so a status about another
    // Home holds it back as well.
    const bool connecting = view.connection_state >= 1 && view.connection_state <= 3;
    if (connecting || !view.password_access) return std::nullopt;
    switch (view.saved_password) {
        case SavedPasswordState::None:
            return notice("This home asks for its access password",
                          "No access password is saved for this home. Enter it to connect.", std::nullopt,
                          Action::EnterPassword);
        case SavedPasswordState::Unreadable:
            return notice("The saved access password couldn't be read",
                          "The saved access password for this home couldn't be read. Enter it again.", std::nullopt,
                          Action::EnterPassword);
        // Whether the saved password is right is not judged here; one the host turned down is
        // reported through the `PasswordRejected` refusal.
        case SavedPasswordState::Present: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace korvane::mesh_vpn::admission::home_admission
