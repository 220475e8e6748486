#include "mesh_vpn/ui/window/desktop_app.hpp"

#include "mesh_vpn/ui/files/downloads_folder.hpp"
#include "mesh_vpn/ui/files/transfer_table.hpp"
#include "mesh_vpn/ui/pairing/views/camera_scan_sources.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/identity/identity_catalog.hpp"
#include "mesh_vpn/identity/identity_file.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <thread>

namespace korvane::mesh_vpn::ui::window {

namespace {

constexpr std::size_t kPairingWorkers = 2;
constexpr std::size_t kPairingBlockingThreads = 2;

std::unexpected<std::string> failure(const errors::ServiceError& error) {
    return std::unexpected(errors::to_string(error));
}

std::string read_key_text(const std::filesystem::path& identity) {
    auto text = identity::read_identity_public_key_text(identity);
    return text ? std::move(*text) : std::string();
}

// Builds a runtime, or the runtime builder's error text.
std::expected<std::unique_ptr<platform::runtime::Runtime>, std::string> build_runtime(
    platform::runtime::RuntimeConfig config) {
    try {
        return std::make_unique<platform::runtime::Runtime>(std::move(config));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<WindowService, std::string> build_window_service(const WindowContext& context) {
    auto runtime = build_runtime(
        platform::runtime::Runtime::multi_thread(std::max(1U, std::thread::hardware_concurrency()), "mesh-vpn"));
    if (!runtime) return std::unexpected(fmt::format("cannot create runtime: {}", runtime.error()));
    WindowService service;
    service.hub = telemetry::new_status_hub();
    service.controller = std::make_shared<service::controller::VpnControllerState>();
    auto waker = context.waker;
    service.sharing = sharing::new_sharing_state({
        .downloads_override = std::nullopt,
        .downloads_dir =
            [](const std::optional<std::filesystem::path>& path) {
                return files::locate_downloads_folder(path, files::process_downloads_environment());
            },
        .visibility = sharing::kVisible,
        .on_change = [waker] { wake(waker); },
        .keeper = std::make_shared<files::FinishedTransferTable>(),
    });
    service.runtime = std::make_unique<service::runtime_holder::ServiceRuntimeHolder>(
        service::runtime_holder::ServiceRuntimeParts{.runtime = std::move(*runtime),
                                                     .hub = service.hub,
                                                     .controller = service.controller,
                                                     .token = platform::runtime::CancellationToken(),
                                                     .runtime_stopped = {}});
    return service;
}

}  // namespace

std::expected<std::unique_ptr<DesktopApp>, std::string> create_desktop_app(const WindowContext& context,
                                                                           const std::filesystem::path& config_path) {
    auto app = std::make_unique<DesktopApp>();
    app->config_path = config_path;

    // 1 and 2. The fonts, and the styles of both variants (made with the
    // state); the light one until the first frame reads the desktop's.
    theme::install_fonts();
    theme::use_theme(app->styles, false);
    // Tab cells and buttons take keyboard focus and activation.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    // 3. The configuration, or the default one with a new identity file name.
    config::AppConfig current;
    // A path that cannot even be looked at is loaded too, so that its error
    // ends start-up instead of the defaults taking its place.
    std::error_code exists_error;
    if (std::filesystem::exists(config_path, exists_error) || exists_error) {
        auto loaded = config::load_app_config(config_path);
        if (!loaded) return failure(loaded.error());
        current = std::move(*loaded);
    } else {
        auto identity = identity::allocate_identity_file();
        if (!identity) return failure(identity.error());
        current = config::default_app_config();
        current.identity_path = std::move(*identity);
    }
    app->config = config::app_config_form(current);

    // 4. Saved connections.
    auto app_dir = config::config_app_dir();
    if (!app_dir) return failure(app_dir.error());
    auto catalog = connections::open_connection_catalog(config_path, current, *app_dir);
    if (!catalog) return std::unexpected(connections::to_string(catalog.error()));
    app->connections = std::move(*catalog);
    if (const auto* home = connections::connections_find_profile(app->connections)) {
        connections::apply_home_to_form(*home, app->config);
    } else {
        connections::clear_home_from_form(app->config);
    }

    // 5 and 6. Identities and this device's public identity.
    auto identities = identity::load_identity_catalog(current.identity_path);
    if (!identities) return failure(identities.error());
    app->identities = identities_view_of(*identities);
    app->identity_key_text = read_key_text(current.identity_path);

    // 7 and 8. The service runtime, the hub and its repaint observer.
    auto service = build_window_service(context);
    if (!service) return std::unexpected(service.error());
    app->service = std::move(*service);
    auto waker = context.waker;
    telemetry::set_status_observer(*app->service.hub, [waker] { wake(waker); });
    app->relay_ring = relay_ring::new_relay_ring(
        [waker] { wake(waker); }, std::chrono::duration<double>(context.clock->now().time_since_epoch()).count());

    // 10. The pairing runtime.
    auto pairing = build_runtime({.flavor = platform::runtime::RuntimeConfig::Flavor::multi_thread,
                                  .worker_threads = kPairingWorkers,
                                  .thread_name = "korvane-pairing",
                                  .blocking_threads = kPairingBlockingThreads});
    if (!pairing) return std::unexpected(fmt::format("cannot create pairing runtime: {}", pairing.error()));
    app->pairing.runtime = std::move(*pairing);
    app->pairing.dialog =
        std::make_unique<home_pairing::DesktopPairing>(app->pairing.runtime->handle(), [waker] { wake(waker); });
    app->pairing.dialog->tasks.current_generation = app->pairing.active_task;
    app->pairing.dialog->scan_sources = home_pairing::camera_scan_sources();
    app->pairing.add_device =
        std::make_unique<home_host::AddDeviceAction>(app->pairing.runtime->handle(), [waker] { wake(waker); });

    // 11. The rest keeps its start values.
    app->account_pages = {KORVANE_ACCOUNT_SIGN_UP_PAGE, KORVANE_ACCOUNT_LOG_IN_PAGE};
    app->sharing_snapshot = app->service.sharing->view();
    return app;
}

void apply_frame_theme(DesktopApp& app, const WindowContext& context) {
    app.dark_theme = context.dark_theme;
    app.palette = theme::palette_for(app.dark_theme);
    theme::use_theme(app.styles, app.dark_theme);
}

void begin_frame(DesktopApp& app, const WindowContext& context) {
    ++app.frames;
    app.widgets.begin_frame();
    // 1. The theme variant of this frame.
    apply_frame_theme(app, context);
    // 2. One status snapshot.
    app.status = telemetry::read_status_snapshot(*app.service.hub);
    app.busy = app.status.phase >= 1 && app.status.phase <= 3;
    // 3. Traffic.
    app.traffic_history.sample({.packets_sent = app.status.packets_sent,
                                .packets_received = app.status.packets_received,
                                .packets_dropped = app.status.packets_dropped,
                                .bytes_sent = app.status.bytes_sent,
                                .bytes_received = app.status.bytes_received},
                               context.clock->now());
    // 4 and 5. The sharing snapshot and the offers waiting for an answer.
    app.sharing_snapshot = files::take_sharing_snapshot(app.service.sharing.get());
    if (watch_incoming_offers(app.files_view, *app.sharing_snapshot) && context.request_attention) {
        context.request_attention();
    }
}

}  // namespace korvane::mesh_vpn::ui::window
