// The window's control layer on the real status hub, controller slot,
// catalog files and the controller's own VPN run (its Home client
// sessions scripted): the slot's refusals and its one token under eight
// racing starts, stop and the run's end, a refused start that changes
// nothing, connecting with and without a saved access password and the
// prompt's outcomes, saving an approved Home that fails, then succeeds, and
// the pairing host a Home host start keeps for "Add device".
#include "ui/support/window_app.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/identity/identity_catalog.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"

namespace korvane::mesh_vpn::ui::control {
namespace {

namespace fs = std::filesystem;
using test_support::WindowAppTest;

std::string display(const std::expected<void, errors::ServiceError>& result) {
    return result ? std::string("ok") : errors::to_string(result.error());
}

class ControllerSlot : public WindowAppTest {};

TEST_F(ControllerSlot, OneRunAtATimeStopShowsPhaseThreeAndTheEndEmptiesTheSlot) {
    window::WindowService& service = app->service;
    ASSERT_EQ(display(start_vpn(service, client_request(3))), "ok");
    // The start itself shows phase 1 with its text; the run then connects.
    EXPECT_TRUE(slot_holds_run());
    ASSERT_TRUE(reaches_phase(2)) << status().status_text;
    EXPECT_EQ(status().status_text, test_support::kConnectedText);

    const auto refused = start_vpn(service, client_request(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "service state error: VPN is already running or stopping");
    EXPECT_EQ(status().phase, 2);  // the refused start touched nothing

    stop_vpn(service);
    const auto stopping = status();
    // Either still stopping or already ended: never back to running.
    EXPECT_TRUE((stopping.phase == 3 && stopping.status_text == "Stopping VPN") ||
                (stopping.phase == 0 && stopping.status_text == "Stopped"))
        << int(stopping.phase) << " " << stopping.status_text;
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(status().phase, 0);
    EXPECT_EQ(status().status_text, "Stopped");

    // A stop with nothing running changes nothing.
    const auto generation = status().status_generation;
    stop_vpn(service);
    EXPECT_EQ(status().status_generation, generation);
    // Once the slot is empty a start is taken again.
    ASSERT_EQ(display(start_vpn(service, client_request(3))), "ok");
    ASSERT_TRUE(reaches_phase(2));
    stop_vpn(service);
    ASSERT_TRUE(run_ended());
    std::lock_guard lock(sessions->mutex);
    EXPECT_EQ(sessions->started, 2);
}

TEST_F(ControllerSlot, EightStartsAtOnceLeaveOneToken) {
    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> starters;
    std::atomic<bool> go = false;
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            const auto result = start_vpn(app->service, client_request(3));
            if (result) {
                ++accepted;
            } else if (errors::to_string(result.error()).ends_with(kAlreadyRunningText)) {
                ++refused;
            }
        });
    }
    go = true;
    for (auto& starter : starters)
        starter.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    ASSERT_TRUE(reaches_phase(2));
    // The one token stops the one run.
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(status().status_text, "Stopped");
    std::lock_guard lock(sessions->mutex);
    EXPECT_EQ(sessions->started, 1);
}

// A Home host configuration that passes the gateway checks.
config::AppConfig home_host_request() {
    auto parsed = config::parse_app_config(
        "mode = \"gateway\"\nidentity_path = \"/nonexistent/host.key\"\ninterface_name = \"korvane-gw\"\n"
        "mtu = 1400\nroutes = []\nwhitelist_enabled = true\n"
        "[home_host]\ndisplay_name = \"Home\"\ngeneration = 1\napproved_networks = [\"192.168.77.0/24\"]\n"
        "allow_home_internet = false\nstrict_resolver = \"192.168.77.2:53\"\n"
        "selected_interface = { name = \"eth0\", hardware_address = [2, 0, 0, 0, 0, 1] }\n");
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : config::AppConfig{};
}

TEST_F(ControllerSlot, RefusedStartsChangeNothing) {
    auto hidden = client_request(3);
    hidden.home_client->sharing_visibility = home::SharingVisibility::hidden;
    const config::AppConfig host = home_host_request();
    ASSERT_EQ(display(config::validate_gateway_config(host)), "ok");

    // A Home host start without the Home runtime.
    const auto no_runtime = start_vpn(app->service, host);
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(errors::to_string(no_runtime.error()), "service state error: Home host runtime is not configured");
    EXPECT_FALSE(slot_holds_run());
    EXPECT_EQ(status().status_text, "Ready");

    // A start refused because a run is active keeps the visibility as it
    // was, although the refused request asked to hide this device.
    ASSERT_EQ(display(start_vpn(app->service, client_request(3))), "ok");
    ASSERT_TRUE(reaches_phase(2));
    ASSERT_EQ(app->service.sharing->current_visibility(), sharing::kVisible);
    ASSERT_FALSE(start_vpn(app->service, hidden));
    EXPECT_EQ(app->service.sharing->current_visibility(), sharing::kVisible);
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());

    // A start that goes ahead applies the request's visibility.
    ASSERT_EQ(display(start_vpn(app->service, hidden)), "ok");
    EXPECT_EQ(app->service.sharing->current_visibility(), sharing::kHidden);
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());
}

// A Home host start keeps the pairing host of the Home runtime it took: the
// Connect tab then offers "Add device", enabled once the service is
// connected, whose click shows a pairing code of that host; a start in
// another role lets the handle go and the button with it.
TEST_F(ControllerSlot, AHomeHostStartKeepsItsPairingHostForAddDevice) {
    const std::string identity = test_support::identity_text_of_seed(9);
    auto registry = home_runtime::HomeDeviceRegistry::load(
        identity, {folder.path() / "devices.rlds", folder.path() / "pending.rlds"});
    ASSERT_TRUE(registry.has_value());
    auto [answers, answer_receiver] = mesh::host_reporting::device_report_answer_channel();
    const auto pairing_host = pairing::host::new_pairing_host();
    {
        std::lock_guard lock(app->service.home_host->mutex);
        app->service.home_host->runtime = std::make_shared<home_runtime::HomeRuntime>(home_runtime::HomeRuntimeParts{
            *registry, app->service.hub, pairing_host, folder.path(), std::move(answer_receiver)});
    }
    const config::AppConfig host = home_host_request();
    app->config = config::app_config_form(host);
    app->identity_key_text = identity;
    const auto add_device = [&] {
        frame();
        return app->widgets.find("button", home_host::texts::kAddDevice);
    };
    EXPECT_FALSE(add_device());

    // Whatever becomes of the run on this machine, the start took the host.
    ASSERT_EQ(display(start_vpn(app->service, host)), "ok");
    EXPECT_EQ(home_host_pairing(*app), pairing_host);
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());
    auto button = add_device();
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->enabled);

    telemetry::set_connection_status(*app->service.hub, telemetry::ConnectionPhase::Connected, "Connected");
    button = add_device();
    ASSERT_TRUE(button && button->enabled);
    click(*button);
    ASSERT_TRUE(test_support::eventually([&] {
        frame();
        return app->widgets.find("code", home_host::texts::kPairingCode).has_value();
    }));
    auto code = pairing::parse_pairing_code(app->widgets.find("code", home_host::texts::kPairingCode)->value);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->host_identity, identity);
    {
        auto locked = pairing::host::lock_pairing_state(*pairing_host);
        EXPECT_EQ(locked.state.invitation, std::optional(*code));
    }
    cancel_add_device(*app->pairing.add_device);
    ASSERT_TRUE(
        test_support::eventually([&] { return !pairing::host::lock_pairing_state(*pairing_host).state.invitation; }));

    app->config = config::app_config_form(client_request(3));
    ASSERT_EQ(display(start_vpn(app->service, client_request(3))), "ok");
    EXPECT_EQ(app->service.home_host_pairing, nullptr);
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());
    EXPECT_FALSE(add_device());
}

TEST_F(ControllerSlot, AFailedRunEndsInPhaseFourWithTheRefusalAndEmptiesTheSlot) {
    const auto refusal = errors::HomeAdmissionRefusal(errors::HomeRefusalKind::PasswordRejected);
    {
        std::lock_guard lock(sessions->mutex);
        sessions->failure = errors::ServiceError{errors::ServiceError::HomeRejected{refusal, "password rejected"}};
    }
    ASSERT_EQ(display(start_vpn(app->service, client_request(3))), "ok");
    ASSERT_TRUE(run_ended());
    const auto ended = status();
    EXPECT_EQ(ended.phase, 4);
    EXPECT_EQ(ended.status_text, "Home admission refused: password rejected");
    ASSERT_TRUE(ended.refusal.has_value());
    EXPECT_EQ(ended.refusal->kind(), errors::HomeRefusalKind::PasswordRejected);
}

class Connecting : public WindowAppTest {};

TEST_F(Connecting, TheCurrentHomeStartsOrThePromptOpensFirst) {
    connect_selected_home(*app);
    EXPECT_EQ(app->notice, kNoHomeText);
    EXPECT_FALSE(slot_holds_run());

    // Password access without a saved password: the prompt, no start.
    const std::string locked = save_home("Cabin", 4, true).id;
    app->notice = "an older notice";
    connect_selected_home(*app);
    EXPECT_EQ(app->notice, "");
    ASSERT_TRUE(app->password_prompt.has_value());
    EXPECT_EQ(app->password_prompt->home_id, locked);
    EXPECT_EQ(app->password_prompt->home_name, "Cabin");
    EXPECT_FALSE(slot_holds_run());
    EXPECT_FALSE(app->connecting_home_id.has_value());

    // Still open, then cancelled: nothing starts.
    handle_password_result(*app, PromptStillOpen{});
    EXPECT_TRUE(app->password_prompt.has_value());
    handle_password_result(*app, PromptClosed{});
    EXPECT_FALSE(app->password_prompt.has_value());
    EXPECT_FALSE(slot_holds_run());

    // A prompt whose Home is gone starts nothing.
    handle_password_result(*app, PromptSubmitted{"0123456789abcdef0123456789abcdef", config::SecretText("pw")});
    EXPECT_EQ(app->notice, kHomeGoneText);
    EXPECT_FALSE(slot_holds_run());

    // The right entry saves the password with the Home and connects.
    handle_password_result(*app, PromptSubmitted{locked, config::SecretText("open sesame")});
    EXPECT_EQ(app->notice, "");
    const auto* saved = connections::connections_entry_by_id(app->connections, locked);
    ASSERT_NE(saved, nullptr);
    const auto* password = std::get_if<connections::PasswordSaved>(&saved->access_password);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->text.view(), "open sesame");
    EXPECT_EQ(app->connecting_home_id, locked);
    ASSERT_TRUE(reaches_phase(2));
    {
        std::lock_guard lock(sessions->mutex);
        ASSERT_TRUE(sessions->last_config.has_value());
        EXPECT_EQ(sessions->last_config->gateway_identity, test_support::identity_text_of_seed(4));
        ASSERT_TRUE(sessions->last_config->home_access_password.has_value());
        EXPECT_EQ(sessions->last_config->home_access_password->view(), "open sesame");
    }
    // The configuration file names the Home, never its password.
    std::ifstream file(app->config_path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(test_support::identity_text_of_seed(4)), std::string::npos) << text;
    EXPECT_EQ(text.find("open sesame"), std::string::npos) << text;
    stop_vpn(app->service);
    ASSERT_TRUE(run_ended());
}

TEST_F(Connecting, TheCardButtonConnectsThenStopsAndCardActionsMapToTheirHomeActions) {
    const std::string home = save_home("Flat", 5).id;
    // A first press connects; the window is busy from phase 1 on, so a
    // quick second press stops the run.
    handle_card_action(*app, ConnectOrDisconnect{}, false);
    EXPECT_EQ(app->connecting_home_id, home);
    const bool busy = status().phase >= 1 && status().phase <= 3;
    EXPECT_TRUE(busy);
    handle_card_action(*app, ConnectOrDisconnect{}, busy);
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(status().status_text, "Stopped");

    app->tab = 2;
    handle_card_action(*app, HomeCardAction{HomeCardKind::RequestRemoveHome, home}, false);
    ASSERT_TRUE(app->connections.pending_removal.has_value());
    EXPECT_EQ(app->connections.pending_removal->id, home);
    EXPECT_EQ(app->tab, 0);

    handle_card_action(*app, HomeCardAction{HomeCardKind::EnterPassword, home}, false);
    ASSERT_TRUE(app->password_prompt.has_value());
    handle_card_action(*app, HomeCardAction{HomeCardKind::EnterPassword, "ffffffffffffffffffffffffffffffff"}, false);
    EXPECT_FALSE(app->password_prompt.has_value());

    handle_card_action(*app, HomeCardAction{HomeCardKind::AddHomeFor, home}, false);
    EXPECT_TRUE(app->pairing.dialog->open);
    // While a pairing task runs, the add-home flow does not open again.
    app->pairing.dialog->open = false;
    app->pairing.active_task->store(7);
    handle_card_action(*app, AddHome{}, false);
    EXPECT_FALSE(app->pairing.dialog->open);
    EXPECT_FALSE(home_list_enabled(*app));
    app->pairing.active_task->store(0);
    // Nor while the camera still holds its device.
    app->pairing.dialog->camera =
        home_pairing::CameraScanSession{.take_updates = [] { return home_pairing::CameraScanUpdate{}; },
                                        .cancel = [] {},
                                        .running = [] { return true; }};
    handle_home_action(*app, AddHome{});
    EXPECT_FALSE(app->pairing.dialog->open);
}

TEST_F(Connecting, HomeActionsSelectRemoveAndReportAMissingHome) {
    const std::string first = save_home("Alpha", 6).id;
    const std::string second = save_home("Beta", 7).id;
    EXPECT_EQ(app->connections.selected_id, second);
    app->tab = 3;
    handle_home_action(*app, SelectHome{first});
    EXPECT_EQ(app->connections.selected_id, first);
    EXPECT_EQ(app->tab, 0);
    EXPECT_EQ(app->config.gateway_identity, test_support::identity_text_of_seed(6));

    handle_home_action(*app, OpenHomeSettings{"ffffffffffffffffffffffffffffffff"});
    EXPECT_EQ(app->notice, "configuration error: Home no longer exists");
    handle_home_action(*app, OpenHomeSettings{second});
    EXPECT_EQ(app->notice, "");
    ASSERT_TRUE(app->connections.settings_form.has_value());
    EXPECT_EQ(app->connections.settings_form->home.name, "Beta");

    // Removing the current Home makes the other current and writes it.
    handle_home_action(*app, RemoveHome{first});
    EXPECT_EQ(app->notice, "");
    EXPECT_EQ(connections::connections_entry_by_id(app->connections, first), nullptr);
    EXPECT_EQ(app->config.gateway_identity, test_support::identity_text_of_seed(7));
    handle_home_action(*app, RemoveHome{second});
    EXPECT_TRUE(app->config.gateway_identity.empty());
    connect_selected_home(*app);
    EXPECT_EQ(app->notice, kNoHomeText);
}

TEST_F(Connecting, IdentityChoicesUseASavedOneOrCreateANewlyNamedOne) {
    const fs::path first = app->config.identity_path;
    const auto first_key = identity::load_or_create_identity(first);
    ASSERT_TRUE(first_key);
    ASSERT_EQ(app->identities.entries.size(), 1u);

    app->notice = "an older notice";
    handle_identity_choice(*app, CreateIdentity{"Laptop"});
    EXPECT_EQ(app->notice, "");
    ASSERT_EQ(app->identities.entries.size(), 2u);
    EXPECT_EQ(app->identities.entries.back().name, "Laptop");
    EXPECT_EQ(fs::path(app->config.identity_path), app->identities.entries.back().key_path);
    EXPECT_EQ(app->identity_key_text.size(), 43u);
    EXPECT_NE(app->identity_key_text, first_key->text());
    EXPECT_TRUE(fs::exists(app->identities.entries.back().key_path));
    // The catalog on disk lists it.
    const auto stored = identity::load_identity_catalog(first);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, window::identity_catalog_of(app->identities));

    // A name that differs only in ASCII case is refused and creates nothing.
    handle_identity_choice(*app, CreateIdentity{"LAPTOP"});
    EXPECT_EQ(app->notice, kIdentityNameTakenText);
    EXPECT_EQ(app->identities.entries.size(), 2u);

    // Using the first again re-reads its key; the configuration file is not
    // written by the choice.
    handle_identity_choice(*app, UseIdentity{first});
    EXPECT_EQ(app->notice, "");
    EXPECT_EQ(fs::path(app->config.identity_path), first);
    EXPECT_EQ(app->identity_key_text, first_key->text());
    EXPECT_FALSE(fs::exists(app->config_path));
}

TEST_F(Connecting, AnApprovedHomeThatCannotBeSavedWaitsForRetry) {
    const fs::path connections_dir = app->connections.connections_dir;
    // A file where the saved connections' folder belongs: every write fails.
    fs::remove_all(connections_dir);
    std::ofstream(connections_dir) << "in the way";
    app->pending_approved_home = connections::approved_home_record("Lake", test_support::identity_text_of_seed(8), {});
    app->tab = 1;
    save_approved_home(*app);
    EXPECT_TRUE(app->notice.starts_with(kApprovedNotSavedText)) << app->notice;
    EXPECT_GT(app->notice.size(), kApprovedNotSavedText.size());
    EXPECT_TRUE(app->pending_approved_home.has_value());
    EXPECT_TRUE(app->connections.entries.empty());
    EXPECT_EQ(app->tab, 1);
    EXPECT_FALSE(home_list_enabled(*app));

    // The recovery area shows the cause and the retry button; once the way
    // is clear, the button saves the Home and shows the Connect tab.
    frame();
    frame();
    const auto notice = app->widgets.find("notice", "Notice");
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->value, app->notice);
    const auto retry = app->widgets.find("button", "Retry saving Home");
    ASSERT_TRUE(retry.has_value());
    fs::remove(connections_dir);
    click(*retry);
    EXPECT_FALSE(app->pending_approved_home.has_value());
    EXPECT_EQ(app->notice, "");
    EXPECT_EQ(app->tab, 0);
    const auto* home = connections::connections_find_profile(app->connections);
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->name, "Lake");
    frame();
    EXPECT_FALSE(app->widgets.find("button", "Retry saving Home").has_value());
    // Nothing to save: nothing happens.
    save_approved_home(*app);
    EXPECT_EQ(app->notice, "");
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::control
