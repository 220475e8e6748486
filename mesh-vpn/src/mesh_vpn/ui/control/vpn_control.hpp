// The window's control layer, between its views and the VPN service:
// connecting the current saved Home, starting and stopping the window's VPN
// run, applying a changed saved Home to the configuration, carrying out the
// actions the Home list, its dialogs, the connection card and the access
// password prompt return, opening the add-home flow and saving a Home that
// pairing approved. Everything here runs on the UI thread inside a frame;
// only the VPN run itself (the controller's `run_controller_vpn`, spawned
// on the service runtime) leaves it, and it reports only through the
// status hub.
//
// The controller slot holds the run's cancellation token from the start
// until the run has reported its end: a start is refused while it is
// there, so two runs never overlap. A refused start changes nothing, not
// even the sharing visibility the start would have set.
#pragma once

#include <expected>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"

namespace korvane::mesh_vpn::ui::control {

using window::AddHome;
using window::CardAction;
using window::ConnectOrDisconnect;
using window::CreateIdentity;
using window::HomeAction;
using window::HomeCardAction;
using window::HomeCardKind;
using window::IdentityChoice;
using window::OpenHomeSettings;
using window::PasswordOutcome;
using window::PasswordPrompt;
using window::PromptClosed;
using window::PromptStillOpen;
using window::PromptSubmitted;
using window::RemoveHome;
using window::RequestRemoveHome;
using window::SelectHome;
using window::UpdateHome;
using window::UseIdentity;

inline constexpr std::string_view kPreparingText = "Preparing VPN connection";
inline constexpr std::string_view kAlreadyRunningText = "VPN is already running or stopping";
inline constexpr std::string_view kNoHomeText = "Add or choose a Home before connecting.";
inline constexpr std::string_view kHomeGoneText = "Home no longer exists";
inline constexpr std::string_view kApprovedNotSavedText =
    "This Home approved the device, but the connection could not be saved: ";
inline constexpr std::string_view kNoServiceRuntimeText = "the service runtime has stopped";
inline constexpr std::string_view kIdentityNameTakenText = "An identity with that name already exists.";

// Checks the request, takes the Home host runtime for a Home host start
// (and keeps its pairing host for "Add device"), claims the controller slot, sets the sharing visibility the request
// asks for, resets the hub to phase 1 "Preparing VPN connection" and
// spawns the run. Returns at once; the run reports through the hub.
std::expected<void, errors::ServiceError> start_vpn(window::WindowService& service, config::AppConfig request);

// With a run in the slot: phase 3 "Stopping VPN" and the run's token
// cancelled. Without one nothing changes.
void stop_vpn(window::WindowService& service);

// The "Connect" action on the current saved Home.
void connect_selected_home(window::DesktopApp& app);

// Makes a changed or newly approved Home the current configuration: the
// catalog and the configuration file are written only when the Home's
// configuration checks out; a failure leaves `config` as it was.
std::expected<void, errors::ServiceError> apply_home_profile(window::DesktopApp& app,
                                                             const connections::SavedHome& home);

void handle_home_action(window::DesktopApp& app, const HomeAction& action);
void handle_card_action(window::DesktopApp& app, const CardAction& action, bool busy);
void handle_password_result(window::DesktopApp& app, PasswordOutcome outcome);
void open_add_home(window::DesktopApp& app);

// The pairing host of this window's Home host: present when the form names
// the Home host role and a Home host start took a Home runtime (the same
// pairing host its service answers devices with).
std::shared_ptr<mesh_vpn::pairing::host::PairingHost> home_host_pairing(const window::DesktopApp& app);
// Whether "Add device" may start: a Home host whose service is connected,
// and no invitation shown yet.
bool add_device_enabled(const window::DesktopApp& app);
// "Add device": an invitation for this host's identity (as the running
// service publishes it, else the identity file's).
void open_add_device(window::DesktopApp& app);
// A Home the add-home dialog finished: this device's identity text is read
// again (pairing may have created the identity file), the approved Home
// record becomes `pending_approved_home` and is saved.
void finish_add_home(window::DesktopApp& app, home_pairing::AddHomeResult result);
// Saves `pending_approved_home`; on failure it stays, so the recovery area
// offers "Retry saving Home".
void save_approved_home(window::DesktopApp& app);

// The identities card's choice. Using an identity changes the configuration
// in memory only (the file is written with the next saved Home); creating
// one refuses a name already saved (ignoring ASCII case), then makes the
// key file, uses it, lists it and saves the identity catalog.
void handle_identity_choice(window::DesktopApp& app, const IdentityChoice& choice);

// Whether the Home list and the refusal card's button take input: the
// window is idle, no pairing task or camera scanner runs and no approved
// Home waits to be saved.
bool home_list_enabled(const window::DesktopApp& app);

// Whether connecting `home` must ask for its access password first: a Home
// client connection with password access and no readable saved password.
bool needs_access_password(const connections::SavedHome& home);

// Opens the prompt for `home` with nothing typed, in place of any open one.
void open_password_prompt(window::DesktopApp& app, const connections::SavedHome& home);

}  // namespace korvane::mesh_vpn::ui::control
