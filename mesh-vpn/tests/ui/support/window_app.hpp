// Test helper: the window's application state built as the program builds
// it (create_desktop_app) in a private XDG_CONFIG_HOME, with a headless
// ImGui context and a VPN run whose Home client sessions are scripted: a
// session shows phase 2 "Connected to Home" and lasts until the run's stop,
// or ends at once with the error the test chose. Everything else of the
// run (the controller slot, the final report, the sharing refresh) is the
// program's own.
#pragma once

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/ui/connections/connection_catalog.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "ui/support/headless_imgui.hpp"

namespace korvane::test_support {

inline constexpr std::string_view kConnectedText = "Connected to Home";

// What the scripted sessions do and saw.
struct ScriptedSessions {
    std::mutex mutex;
    // When set, a session ends at once with this error.
    std::optional<mesh_vpn::errors::ServiceError> failure;
    int started = 0;
    std::optional<mesh_vpn::config::AppConfig> last_config;
};

inline platform::runtime::Task<mesh_vpn::service::controller::RunResult> scripted_session(
    std::shared_ptr<ScriptedSessions> script, mesh_vpn::native_home::session::NativeHomeSessionRequest request) {
    std::optional<mesh_vpn::errors::ServiceError> failure;
    {
        std::lock_guard lock(script->mutex);
        ++script->started;
        script->last_config = request.config;
        failure = script->failure;
    }
    if (failure) co_return std::unexpected(*failure);
    mesh_vpn::telemetry::set_connection_status(*request.status_hub, mesh_vpn::telemetry::ConnectionPhase::Connected,
                                               kConnectedText);
    co_await request.cancellation.cancelled();
    co_return mesh_vpn::service::controller::RunResult{};
}

class WindowAppTest : public ::testing::Test {
protected:
    explicit WindowAppTest(float width = 520, float height = 720) : imgui(width, height) {}

    void SetUp() override {
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_config_home_ = previous;
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config-home").c_str(), 1);
        context.waker = std::make_shared<mesh_vpn::ui::window::RepaintWaker>();
        context.repaint_after = [this](std::chrono::milliseconds) { ++repaints_asked; };
        auto created = mesh_vpn::ui::window::create_desktop_app(context, folder.path() / "mesh-vpn.toml");
        ASSERT_TRUE(created.has_value()) << created.error();
        app = std::move(*created);
        auto& steps = app->service.run_steps;
        steps.load_seed_relays = [] { return std::vector<std::string>{"127.0.0.1:9"}; };
        steps.run_session = [script = sessions](mesh_vpn::native_home::session::NativeHomeSessionRequest request) {
            return scripted_session(script, std::move(request));
        };
    }
    void TearDown() override {
        app.reset();
        if (previous_config_home_) {
            ::setenv("XDG_CONFIG_HOME", previous_config_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    mesh_vpn::telemetry::StatusSnapshot status() const {
        return mesh_vpn::telemetry::read_status_snapshot(*app->service.hub);
    }
    bool slot_holds_run() const {
        std::lock_guard lock(app->service.controller->mutex);
        return app->service.controller->run.has_value();
    }
    bool reaches_phase(std::uint8_t phase) const {
        return eventually([&] { return status().phase == phase; });
    }
    // Waits until the run has reported its end and emptied the slot.
    bool run_ended() const {
        return eventually([&] { return !slot_holds_run(); });
    }

    // A Home client configuration for the host of `seed`.
    static mesh_vpn::config::AppConfig client_request(std::uint8_t seed) {
        auto config = mesh_vpn::config::default_app_config();
        config.gateway_identity = identity_text_of_seed(seed);
        config.identity_path = "/nonexistent/device.key";
        config.home_client = mesh_vpn::home::HomeClientProfile{};
        return config;
    }

    // A saved Home of the host of `seed` (paired access unless a password
    // state is given), saved through the window and made current.
    const mesh_vpn::ui::connections::SavedHome& save_home(
        std::string_view name, std::uint8_t seed, bool password_access = false,
        std::optional<std::string_view> saved_password = std::nullopt) {
        auto home = mesh_vpn::ui::connections::approved_home_record(
            name, identity_text_of_seed(seed),
            saved_password ? std::optional<mesh_vpn::config::SecretText>(mesh_vpn::config::SecretText(*saved_password))
                           : std::nullopt);
        if (password_access) home.home_client->access = mesh_vpn::home::HomeClientAccess::password;
        const std::string id = home.id;
        auto applied = apply(home);
        EXPECT_TRUE(applied) << (applied ? "" : mesh_vpn::errors::to_string(applied.error()));
        return *mesh_vpn::ui::connections::connections_entry_by_id(app->connections, id);
    }
    std::expected<void, mesh_vpn::errors::ServiceError> apply(const mesh_vpn::ui::connections::SavedHome& home) {
        return mesh_vpn::ui::control::apply_home_profile(*app, home);
    }

    void frame() {
        imgui.frame([&] { mesh_vpn::ui::frame::update_frame(*app, context); });
    }
    void click(const mesh_vpn::ui::window::WidgetNode& node) {
        imgui.click(node.rect.x + node.rect.width / 2, node.rect.y + node.rect.height / 2,
                    [&] { mesh_vpn::ui::frame::update_frame(*app, context); });
    }

    TempFolder folder;
    HeadlessImGui imgui;
    mesh_vpn::ui::window::WindowContext context;
    std::unique_ptr<mesh_vpn::ui::window::DesktopApp> app;
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
    int repaints_asked = 0;

private:
    std::optional<std::string> previous_config_home_;
};

}  // namespace korvane::test_support
