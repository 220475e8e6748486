/*
 * Carries out what the user asks of the window: connecting and stopping, choosing, saving and
 * removing Homes, and finishing a pairing or a password prompt. The handlers share one DesktopApp:
 * a connection is built from its form, app.config, and failures are shown through app.notice.
 * Connecting runs from connect_selected_home, which may stop at a password prompt, to start_vpn,
 * which checks the request and spawns the run on the service runtime. handle_password_result saves
 * the typed password and enters that path again. New data for a Home passes through
 * apply_home_profile, which saves the Home, then takes over the form, then saves the configuration
 * file.
 */
#include "mesh_vpn/ui/control/vpn_control.hpp"

#include "mesh_vpn/ui/identities/identities_card.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>
#include <variant>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/config_form.hpp"
#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/identity/identity_catalog.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"
#include "mesh_vpn/service/controller/vpn_controller.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::control {

namespace {

namespace controller = service::controller;
using errors::ServiceError;
using window::DesktopApp;
using window::WindowService;

std::unexpected<ServiceError> state_error(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::State{std::string(text)}});
}

void show(DesktopApp& app, const ServiceError& error) {
    app.notice = errors::to_string(error);
}

void reread_identity(DesktopApp& app) {
    auto text = identity::read_identity_public_key_text(app.config.identity_path);
    app.identity_key_text = text ? std::move(*text) : std::string();
}

bool pairing_busy(const DesktopApp& app) {
    if (app.pairing.active_task->load() != 0) return true;
    return app.pairing.dialog && home_pairing::camera_running(*app.pairing.dialog);
}

void remove_and_reapply(DesktopApp& app, std::string_view id) {
    auto removed = connections::remove_home(app.connections, id);
    // The form is brought in line with the Home that is current after the attempt, even when the
    // removal failed; the error is shown after that.
    const auto* current = connections::connections_find_profile(app.connections);
    if (current != nullptr) {
        connections::apply_home_to_form(*current, app.config);
    } else {
        connections::clear_home_from_form(app.config);
    }
    if (!removed) {
        show(app, removed.error());
        return;
    }
    if (current == nullptr) return;
    auto built = config::app_config_from_form(app.config);
    if (!built) {
        show(app, built.error());
        return;
    }
    if (auto saved = config::save_app_config(*built, app.config_path); !saved) show(app, saved.error());
}

}  // namespace

// Every check that can refuse the start comes before the first change of visibility, pairing or
// status, so a refused start leaves a running connection's state alone.
std::expected<void, ServiceError> start_vpn(WindowService& service, config::AppConfig request) {
    if (auto valid = config::validate_gateway_config(request); !valid) return std::unexpected(valid.error());
    home_runtime::HomeRuntimePtr home_host;
    if (request.home_host) {
        // This lock ends with the block, before the controller's is taken, so the two are not held
        // together here.
        std::lock_guard slot(service.home_host->mutex);
        if (!service.home_host->runtime) return state_error(controller::kNoHomeHostRuntimeText);
        home_host = service.home_host->runtime;
    }
    auto runtime = service.runtime ? service.runtime->handle() : std::nullopt;
    if (!runtime) return state_error(kNoServiceRuntimeText);

    // Held until the return, so testing the run slot and filling it is one step and two starts
    // cannot both get through.
    std::lock_guard lock(service.controller->mutex);
    if (service.controller->run) return state_error(kAlreadyRunningText);
    // Only a start that goes ahead changes what other devices see.
    if (request.home_client) {
        const bool hidden = request.home_client->sharing_visibility == home::SharingVisibility::hidden;
        service.sharing->set_visibility(hidden ? sharing::kHidden : sharing::kVisible);
    }
    // Set to null for a run without a Home host, so no pairing host of an earlier run stays
    // reachable here.
    service.home_host_pairing = home_host ? home_host->pairing_host() : nullptr;
    telemetry::reset_status_hub(*service.hub);
    telemetry::set_connection_status(*service.hub, telemetry::ConnectionPhase::Working, kPreparingText);
    platform::runtime::CancellationToken token;
    // The slot and the inputs get the same token, which ties the spawned run to the entry that
    // marks it as running.
    service.controller->run = controller::ActiveVpnRun{token};
    controller::ControllerVpnInputs inputs{std::move(request),   token,           service.hub,  service.controller,
                                           std::move(home_host), service.sharing, std::nullopt, {}};
    (void)runtime->spawn(controller::run_controller_vpn(std::move(inputs), service.run_steps));
    return {};
}

std::shared_ptr<mesh_vpn::pairing::host::PairingHost> home_host_pairing(const DesktopApp& app) {
    return app.config.home_host ? app.service.home_host_pairing : nullptr;
}

bool add_device_enabled(const DesktopApp& app) {
    return app.pairing.add_device && !app.pairing.add_device->open &&
           app.status.phase == static_cast<std::uint8_t>(telemetry::ConnectionPhase::Connected) &&
           home_host_pairing(app) != nullptr;
}

void open_add_device(DesktopApp& app) {
    // Asked again here, because this check also guards the dialog pointer and the pairing host
    // used below.
    if (!add_device_enabled(app)) return;
    std::string identity = app.status.identity_text.empty() ? app.identity_key_text : app.status.identity_text;
    home_host::start_add_device(*app.pairing.add_device, home_host_pairing(app), std::move(identity));
}

void stop_vpn(WindowService& service) {
    controller::app_stop_vpn(*service.controller, *service.hub);
}

// A password that is unreadable counts as missing, so the user is asked for it again.
bool needs_access_password(const connections::SavedHome& home) {
    return home.home_client.has_value() && connections::has_password_access(home) &&
           !std::holds_alternative<connections::PasswordSaved>(home.access_password);
}

void open_password_prompt(DesktopApp& app, const connections::SavedHome& home) {
    app.password_prompt.reset();  // the old prompt's typed bytes are zeroed
    app.password_prompt.emplace();
    app.password_prompt->home_id = home.id;
    app.password_prompt->home_name = home.name;
}

void connect_selected_home(DesktopApp& app) {
    app.notice.clear();
    const auto* home = connections::connections_find_profile(app.connections);
    if (home == nullptr) {
        app.notice = kNoHomeText;
        return;
    }
    // Nothing is started yet. handle_password_result stores the typed password and calls this
    // method again, which then gets past this test.
    if (needs_access_password(*home)) {
        open_password_prompt(app, *home);
        return;
    }
    // Set before the form is checked, so it names this Home after a failed start too.
    app.connecting_home_id = home->id;
    auto request = config::app_config_from_form(app.config);
    if (!request) {
        show(app, request.error());
        return;
    }
    reread_identity(app);
    if (auto started = start_vpn(app.service, std::move(*request)); !started) show(app, started.error());
}

// Works on a copy of the form, so a form that cannot be built or a Home that cannot be saved
// leaves app.config as it was. A failure of the last step is different: the Home and the form have
// already changed and only the configuration file has not been saved.
std::expected<void, ServiceError> apply_home_profile(DesktopApp& app, const connections::SavedHome& home) {
    config::ConfigForm form = app.config;
    connections::apply_home_to_form(home, form);
    auto built = config::app_config_from_form(form);
    if (!built) return std::unexpected(std::move(built.error()));
    if (auto saved = connections::save_home(app.connections, home, *built); !saved) return saved;
    app.config = std::move(form);
    return config::save_app_config(*built, app.config_path);
}

void handle_home_action(DesktopApp& app, const HomeAction& action) {
    app.notice.clear();
    // There is no final else: an alternative without a branch would be ignored without an error,
    // so a new action needs one here.
    std::visit(
        [&](const auto& chosen) {
            using T = std::decay_t<decltype(chosen)>;
            if constexpr (std::is_same_v<T, AddHome>) {
                open_add_home(app);
            } else if constexpr (std::is_same_v<T, SelectHome>) {
                auto selected = connections::select_home(app.connections, chosen.id, app.config, app.config_path);
                if (selected) {
                    app.tab = 0;
                } else {
                    show(app, selected.error());
                }
            } else if constexpr (std::is_same_v<T, OpenHomeSettings>) {
                if (auto opened = connections::open_home_settings(app.connections, chosen.id); !opened)
                    show(app, opened.error());
            } else if constexpr (std::is_same_v<T, RequestRemoveHome>) {
                // Only asks for the removal; the later RemoveHome action carries it out.
                connections::request_home_removal(app.connections, chosen.id);
            } else if constexpr (std::is_same_v<T, UpdateHome>) {
                if (auto applied = apply_home_profile(app, chosen.home); !applied) show(app, applied.error());
            } else if constexpr (std::is_same_v<T, RemoveHome>) {
                remove_and_reapply(app, chosen.id);
            }
        },
        action);
}

void handle_card_action(DesktopApp& app, const CardAction& action, bool busy) {
    if (std::holds_alternative<ConnectOrDisconnect>(action)) {
        if (busy) {
            stop_vpn(app.service);
        } else {
            connect_selected_home(app);
        }
        return;
    }
    if (std::holds_alternative<AddHome>(action)) {
        handle_home_action(app, AddHome{});
        return;
    }
    // The two other kinds have returned by now; std::get would throw on an alternative not handled
    // above.
    const auto& card = std::get<HomeCardAction>(action);
    switch (card.kind) {
        case HomeCardKind::EnterPassword:
            if (const auto* home = connections::connections_entry_by_id(app.connections, card.id)) {
                open_password_prompt(app, *home);
            } else {
                app.password_prompt.reset();
            }
            break;
        case HomeCardKind::RequestRemoveHome:
            handle_home_action(app, RequestRemoveHome{card.id});
            app.tab = 0;
            break;
        case HomeCardKind::AddHomeFor: handle_home_action(app, AddHome{}); break;
        case HomeCardKind::Connect: connect_selected_home(app); break;
    }
}

void handle_password_result(DesktopApp& app, PasswordOutcome outcome) {
    if (std::holds_alternative<PromptStillOpen>(outcome)) return;
    // The outcome was passed by value and owns the typed password, so the prompt can go before the
    // outcome is read.
    app.password_prompt.reset();
    auto* submitted = std::get_if<PromptSubmitted>(&outcome);
    if (submitted == nullptr) return;
    app.notice.clear();
    // Looked up by id, since the Home may have been removed while the prompt was open.
    const auto* saved = connections::connections_entry_by_id(app.connections, submitted->home_id);
    if (saved == nullptr) {
        app.notice = kHomeGoneText;
        return;
    }
    connections::SavedHome home = *saved;
    home.access_password = connections::PasswordSaved{std::move(submitted->password)};
    // With any other access password_store_action would answer ClearPassword for this record, and
    // the new password would not be kept.
    if (home.home_client) home.home_client->access = home::HomeClientAccess::password;
    if (auto applied = apply_home_profile(app, home); !applied) {
        show(app, applied.error());
        return;
    }
    connect_selected_home(app);
}

void open_add_home(DesktopApp& app) {
    if (pairing_busy(app) || !app.pairing.dialog) return;
    home_pairing::open_add_home(*app.pairing.dialog);
}

void finish_add_home(DesktopApp& app, home_pairing::AddHomeResult result) {
    const std::filesystem::path identity_path = app.config.identity_path;
    auto text = identity::read_identity_public_key_text(identity_path);
    app.identity_key_text = text ? std::move(*text) : std::string();
    // The identity list keeps its own copy of the key text, so the entry for this path has to
    // follow.
    for (auto& entry : app.identities.entries) {
        if (entry.key_path == identity_path) {
            entry.key_text = app.identity_key_text;
            break;
        }
    }
    // Parked before the save, so a failed one can be tried again without a new pairing.
    app.pending_approved_home =
        connections::approved_home_record(result.home_name, result.host_identity, result.access_password);
    save_approved_home(app);
}

// On failure the Home stays pending: the notice tells so, home_list_enabled answers false, and
// calling this again repeats the save. With nothing pending it does nothing.
void save_approved_home(DesktopApp& app) {
    if (!app.pending_approved_home) return;
    const connections::SavedHome home = *app.pending_approved_home;
    if (auto applied = apply_home_profile(app, home); !applied) {
        app.notice = std::string(kApprovedNotSavedText) + errors::to_string(applied.error());
        return;
    }
    app.pending_approved_home.reset();
    app.tab = 0;
    app.notice.clear();
}

void handle_identity_choice(DesktopApp& app, const IdentityChoice& choice) {
    identities::handle_identity_action(app, choice);
}

bool home_list_enabled(const DesktopApp& app) {
    return !app.busy && !pairing_busy(app) && !app.pending_approved_home;
}

}  // namespace korvane::mesh_vpn::ui::control
