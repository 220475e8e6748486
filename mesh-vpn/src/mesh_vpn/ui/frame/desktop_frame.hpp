// The window program's frame and its entry: every frame the application
// state's own steps (theme, snapshots, traffic, offers), then the header,
// the tab bar and the main screen, then the access-password modal with
// its outcome, in that fixed order; `run_window_program` opens the window
// with this frame.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "mesh_vpn/ui/window/desktop_app.hpp"

namespace korvane::mesh_vpn::ui::frame {

// One frame, between ImGui::NewFrame and ImGui::Render.
void update_frame(window::DesktopApp& app, const window::WindowContext& context);

// korvane-host's window mode: the window with this frame until it closes;
// the error is the text of the failure that kept it from opening.
std::expected<void, std::string> run_window_program(const std::filesystem::path& config_path);

}  // namespace korvane::mesh_vpn::ui::frame
