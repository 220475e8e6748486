#include "mesh_vpn/ui/frame/desktop_frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "mesh_vpn/ui/connections/access_password.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/navigation/navigation.hpp"
#include "mesh_vpn/ui/window/window_program.hpp"

namespace korvane::mesh_vpn::ui::frame {

namespace {

// Whether a modal is still hidden or sizing itself to its content this
// frame: it is drawn right only in a later one.
bool window_settling() {
    for (const ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active || (w->Flags & ImGuiWindowFlags_Modal) == 0) continue;
        if (w->Appearing || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0) return true;
        // A modal takes its height from its content (its width is fixed).
        if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0) {
            const ImVec2 fit = ImGui::CalcWindowNextAutoFitSize(const_cast<ImGuiWindow*>(w));
            if (std::abs(fit.y - w->SizeFull.y) > 0.5F) return true;
        }
    }
    return false;
}

}  // namespace

void update_frame(window::DesktopApp& app, const window::WindowContext& context) {
    // 1 to 5.
    window::begin_frame(app, context);
    // 6 to 8. Header, navigation, main screen.
    navigation::draw_header(app, context);
    navigation::draw_tab_bar(app);
    const bool prompt_before = app.password_prompt.has_value();
    navigation::draw_main_screen(app, context);
    // 9. The access-password prompt and its outcome.
    bool prompt_done = false;
    if (app.password_prompt) {
        auto outcome = connections::access_password_prompt_view(app.widgets, *app.password_prompt, app.palette);
        prompt_done = !std::holds_alternative<window::PromptStillOpen>(outcome);
        control::handle_password_result(app, std::move(outcome));
    }
    // 10. The add-home dialog, and the Home it finished.
    const bool dialog_before = app.pairing.dialog && app.pairing.dialog->open;
    if (app.pairing.dialog) {
        const home_pairing::PairingViewContext pairing_context{app.widgets, app.palette, app.reduce_motion};
        auto finished = home_pairing::pairing_views(*app.pairing.dialog, pairing_context, app.config.identity_path,
                                                    app.dropped_files);
        if (finished) control::finish_add_home(app, std::move(*finished));
    }
    // 11. A Home host's "Add device".
    const bool add_device_before = app.pairing.add_device && app.pairing.add_device->open;
    if (app.pairing.add_device)
        home_host::add_device_view(*app.pairing.add_device, app.widgets, app.palette, app.reduce_motion);
    const bool dialog_changed = dialog_before != (app.pairing.dialog && app.pairing.dialog->open) ||
                                add_device_before != (app.pairing.add_device && app.pairing.add_device->open);
    // Drops nothing took this frame are not kept for a later one.
    app.dropped_files.clear();
    // A prompt that opened or closed shows so in the next frame, which no
    // input asks for.
    if ((prompt_done || dialog_changed || prompt_before != app.password_prompt.has_value() || window_settling()) &&
        context.repaint_after) {
        context.repaint_after(std::chrono::milliseconds(0));
    }
}

std::expected<void, std::string> run_window_program(const std::filesystem::path& config_path) {
    window::WindowLoopHooks hooks;
    hooks.draw_frame = update_frame;
    return window::run_window_program(config_path, hooks);
}

}  // namespace korvane::mesh_vpn::ui::frame
