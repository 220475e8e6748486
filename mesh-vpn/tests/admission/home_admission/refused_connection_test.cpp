// The window's refusal notices: every kind and detail on a password Home
// and on a paired one, refusals that do not count (another host, a state
// other than refused), and the saved-password reminder by state.
#include <gtest/gtest.h>

#include "mesh_vpn/admission/home_admission/refused_connection.hpp"

namespace korvane::mesh_vpn::admission::home_admission {
namespace {

using errors::HomeAccessDenial;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using Action = HomeNoticeAction;

// Turns the optional notice into a plain string, so a table row can write "none" for the case
// where no notice is shown. Only the title survives; message, detail and action have to be
// compared on the whole notice.
std::string title_of(const std::optional<HomeRefusalNotice>& notice) {
    return notice ? notice->title : "none";
}

// Builds the baseline in which a refusal counts: the state is refused and both host keys hold the
// same bytes. The saved password is Present, so the reminder for a missing or unreadable password
// cannot appear and hide what the refusal itself produced. Tests start from this view and change
// single fields.
HomeRefusalView refused_view(std::optional<HomeAdmissionRefusal> refusal, bool password_home) {
    HomeRefusalView view;
    view.connection_state = kConnectionStateRefused;
    // Equal fills make the status belong to the selected host. Changing a single byte of either
    // array is enough to turn it into another host's status.
    view.status_host.fill(5);
    view.saved_host.fill(5);
    view.refusal = refusal;
    view.password_access = password_home;
    view.saved_password = SavedPasswordState::Present;
    return view;
}

TEST(HomeRefusedConnection, EveryRefusalHasItsNotice) {
    const auto kind = [](HomeRefusalKind k) { return HomeAdmissionRefusal(k); };
    // Goes through from_bytes with a raw detail byte, so that the table can hold values beyond the
    // ones with a notice of their own. Details 2 and 200 both expect the general "This home
    // refused this device" notice, which pins the fallback.
    const auto denied = [](std::uint8_t detail) {
        return HomeAdmissionRefusal::from_bytes(static_cast<std::uint8_t>(HomeRefusalKind::AccessDenied), detail);
    };
    struct Row {
        HomeAdmissionRefusal refusal;
        bool password_home;
        // Empty when the refusal must show nothing at all, as for the stale policy, stale session
        // and reconnect rows at the end of the table.
        std::optional<HomeRefusalNotice> expected;
    };
    const std::optional<std::string> none;
    // The home type changes the answer for two refusals here, and each of those has a row for both
    // values: AccessDenied with detail 0 (password access turned off, or device removed) and Busy
    // (too many password attempts, or simply busy). The remaining rows are tried with one value of
    // the flag, so they do not show that the other value gives the same notice.
    const std::vector<Row> rows = {
        {kind(HomeRefusalKind::UpdateRequired), false,
         HomeRefusalNotice{"Update your Home device to connect",
                           "Update your Home device before reconnecting. The app will not fall back to an older "
                           "full-tunnel policy.",
                           none, std::nullopt}},
        {kind(HomeRefusalKind::UnsupportedMode), true,
         HomeRefusalNotice{"Update your Home device to connect",
                           "Update your Home device before reconnecting. The app will not fall back to an older "
                           "full-tunnel policy.",
                           none, std::nullopt}},
        {kind(HomeRefusalKind::UnsupportedBackend), false,
         HomeRefusalNotice{"This isn't a Korvane home host",
                           "This address belongs to a VPN gateway, not a Korvane home host. Add your home again with "
                           "its pairing code.",
                           none, Action::PairAgain}},
        {denied(0), true,
         HomeRefusalNotice{"This home no longer accepts an access password",
                           "Ask the home's owner to turn password access back on, or remove this home from this "
                           "computer.",
                           none, Action::RemoveHome}},
        {denied(0), false,
         HomeRefusalNotice{"This device was removed from this home",
                           "This computer can't connect to this home anymore.",
                           "The home's owner removed this device from the home. You can remove this home from this "
                           "computer.",
                           Action::RemoveHome}},
        {denied(1), false,
         HomeRefusalNotice{"This device couldn't be verified", "Home couldn't verify this device's approval.",
                           "Pair this device again and confirm the verification code with the Home owner in the Home "
                           "host administration.",
                           Action::PairAgain}},
        {denied(3), false,
         HomeRefusalNotice{"Waiting for Korvane to confirm this device",
                           "Home hasn't received this device's approval from the Korvane account yet.",
                           "Korvane is still confirming this device with your home host. Connect again in a minute.",
                           Action::RetryLater}},
        {denied(4), true,
         HomeRefusalNotice{"This host isn't linked to Korvane", "This home host isn't linked to a Korvane account.",
                           "Ask the Home owner to open the host administration and link it to a Korvane account, then "
                           "retry.",
                           Action::RetryLater}},
        {denied(2), false,
         HomeRefusalNotice{"This home refused this device", "Home refused this device.",
                           "Pair this device again and ask the Home owner to approve it in the Home host "
                           "administration.",
                           Action::PairAgain}},
        {denied(200), true,
         HomeRefusalNotice{"This home refused this device", "Home refused this device.",
                           "Pair this device again and ask the Home owner to approve it in the Home host "
                           "administration.",
                           Action::PairAgain}},
        {HomeAdmissionRefusal::home_internet_refused(errors::HomeInternetDenial::HostLanOnly), false,
         HomeRefusalNotice{"This home host doesn't allow using its internet",
                           "To use home internet, open the host administration and turn on Internet access. You can "
                           "still choose Connect to home.",
                           none, std::nullopt}},
        {kind(HomeRefusalKind::InvalidPolicy), false,
         HomeRefusalNotice{"Your home host needs attention",
                           "Home's network settings need review. Ask the Home owner to open the host administration "
                           "and check the home network.",
                           none, std::nullopt}},
        {kind(HomeRefusalKind::InvalidRenewal), false,
         HomeRefusalNotice{"This home refused the connection",
                           "Home refused this connection. Connect again, and update this app if it keeps happening.",
                           none, Action::RetryLater}},
        {kind(HomeRefusalKind::Unrecognized), true,
         HomeRefusalNotice{"This home refused the connection",
                           "Home refused this connection. Connect again, and update this app if it keeps happening.",
                           none, Action::RetryLater}},
        {kind(HomeRefusalKind::AddressCapacity), false,
         HomeRefusalNotice{"This home is full",
                           "Home has no free connection addresses right now. Disconnect another device from this home "
                           "or try again later.",
                           none, Action::RetryLater}},
        {kind(HomeRefusalKind::Busy), true,
         HomeRefusalNotice{"Too many password attempts",
                           "Too many wrong access passwords were tried for this home. Wait a minute, then try again.",
                           none, Action::EnterPassword}},
        {kind(HomeRefusalKind::Busy), false,
         HomeRefusalNotice{"Home is busy", "Home is busy right now. Wait a moment, then connect again.", none,
                           Action::RetryLater}},
        {kind(HomeRefusalKind::PasswordRequired), false,
         HomeRefusalNotice{"This home asks for its access password", "Enter the home's access password to connect.",
                           none, Action::EnterPassword}},
        {kind(HomeRefusalKind::PasswordRejected), true,
         HomeRefusalNotice{"The access password wasn't accepted",
                           "This home didn't accept the saved access password. Enter the current one to connect.", none,
                           Action::EnterPassword}},
        {kind(HomeRefusalKind::StalePolicy), true, std::nullopt},
        {kind(HomeRefusalKind::StaleSession), false, std::nullopt},
        {kind(HomeRefusalKind::ReconnectRequired), true, std::nullopt},
    };
    // A fresh view is built for each row, and the trace names both the refusal and the home type,
    // since two rows can share a refusal and differ only in the flag.
    for (const auto& row : rows) {
        SCOPED_TRACE(errors::log_form(row.refusal) + (row.password_home ? " password home" : " paired home"));
        // Compares the complete optional, so a changed word in any text or a different action
        // fails the row, and an expected nullopt matches only when no notice comes back.
        EXPECT_EQ(home_refused_connection(refused_view(row.refusal, row.password_home)), row.expected);
    }
}

// Separates two sources of a notice: the refusal, which needs state 4 and a matching host, and the
// saved-password reminder, which remains possible when the refusal is ignored. States 1 to 3
// suppress both, even with a refusal present or an unreadable password.
TEST(HomeRefusedConnection, RefusalCountsOnlyForTheSelectedHostInTheRefusedState) {
    const HomeAdmissionRefusal busy(HomeRefusalKind::Busy);
    struct Row {
        std::string name;
        std::uint8_t state;
        bool same_host;
        std::optional<HomeAdmissionRefusal> refusal;
        SavedPasswordState saved;
        std::string title;
    };
    // Rows two and three differ only in the saved password. In both, the Busy refusal comes from
    // another host and is dropped; with a password Present nothing is left to show, while None
    // brings up the reminder. The stale session row reaches the same reminder on the right host,
    // because that refusal has no notice of its own.
    const std::vector<Row> rows = {
        {"refused, this host", 4, true, busy, SavedPasswordState::Present, "Too many password attempts"},
        {"refused, another host, password saved", 4, false, busy, SavedPasswordState::Present, "none"},
        {"another host, no saved password", 4, false, busy, SavedPasswordState::None,
         "This home asks for its access password"},
        {"stale session, no saved password", 4, true, HomeAdmissionRefusal(HomeRefusalKind::StaleSession),
         SavedPasswordState::None, "This home asks for its access password"},
        {"no refusal, unreadable password", 0, true, std::nullopt, SavedPasswordState::Unreadable,
         "The saved access password couldn't be read"},
        {"state 5 with a refusal", 5, true, busy, SavedPasswordState::None, "This home asks for its access password"},
        {"connecting 1", 1, true, busy, SavedPasswordState::None, "none"},
        {"connecting 2", 2, true, std::nullopt, SavedPasswordState::Unreadable, "none"},
        {"connecting 3", 3, true, std::nullopt, SavedPasswordState::None, "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Always a password home, since the reminder does not exist for a paired one. The
        // overrides below must follow this call, which fills in the baseline state, hosts and
        // password.
        auto view = refused_view(row.refusal, true);
        view.connection_state = row.state;
        // Flips the lowest bit of the last byte, 5 ^ 1 = 4, and leaves the other 31 equal. A
        // comparison that stopped short of the full key would still see the same host and fail the
        // row.
        if (!row.same_host) view.status_host[31] ^= 1;
        view.saved_password = row.saved;
        EXPECT_EQ(title_of(home_refused_connection(view)), row.title);
    }
    // A paired Home gets no password reminder.
    auto paired = refused_view(std::nullopt, false);
    // Uses the password state that triggers the reminder on a password home, so the home type
    // alone explains the empty result.
    paired.saved_password = SavedPasswordState::None;
    EXPECT_EQ(home_refused_connection(paired), std::nullopt);
    // The opposite case: a password home with its password saved and no refusal has nothing to
    // report, even though the connection state is refused.
    const auto reminder = home_refused_connection(refused_view(std::nullopt, true));
    EXPECT_EQ(reminder, std::nullopt);
    auto unsaved = refused_view(std::nullopt, true);
    unsaved.saved_password = SavedPasswordState::None;
    // Checks the full notice because its title is shared with the PasswordRequired refusal; only
    // the message tells the two apart. The extra parentheses keep the preprocessor from splitting
    // the braced value into several macro arguments at its commas.
    EXPECT_EQ(home_refused_connection(unsaved),
              (HomeRefusalNotice{"This home asks for its access password",
                                 "No access password is saved for this home. Enter it to connect.", std::nullopt,
                                 Action::EnterPassword}));
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::home_admission
