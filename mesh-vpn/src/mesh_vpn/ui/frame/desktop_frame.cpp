#include "mesh_vpn/ui/frame/desktop_frame.hpp"

#include "mesh_vpn/ui/connections/access_password.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/navigation/navigation.hpp"
#include "mesh_vpn/ui/window/window_program.hpp"

namespace korvane::mesh_vpn::ui::frame {

void update_frame(window::DesktopApp& app, const window::WindowContext& context) {
    // 1 to 5.
    window::begin_frame(app, context);
    // 6 to 8. Header, navigation, main screen.
    navigation::draw_header(app, context);
    navigation::draw_tab_bar(app);
    navigation::draw_main_screen(app, context);
    // 9. The access-password prompt and its outcome.
    if (app.password_prompt) {
        auto outcome = connections::access_password_prompt_view(app.widgets, *app.password_prompt, app.palette);
        control::handle_password_result(app, std::move(outcome));
    }
}

std::expected<void, std::string> run_window_program(const std::filesystem::path& config_path) {
    window::WindowLoopHooks hooks;
    hooks.draw_frame = update_frame;
    return window::run_window_program(config_path, hooks);
}

}  // namespace korvane::mesh_vpn::ui::frame
