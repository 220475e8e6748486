// korvane-host's window: "Korvane VPN", 520 x 720 (at least 460 x 620), over
// SDL2 and OpenGL 3 with Dear ImGui. The loop sleeps until input, a repaint
// request from the repaint waker or a timed repaint; it never redraws
// continuously.
#pragma once

#include "mesh_vpn/ui/window/desktop_app.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace korvane::mesh_vpn::ui::window {

// Hooks for tests that run the real window in-process.
struct WindowLoopHooks {
    // Called once the application exists and the window is shown.
    std::function<void(DesktopApp& app)> started;
    // Frames drawn so far.
    std::atomic<std::uint64_t>* frames = nullptr;
    // Called on the UI thread after each frame.
    std::function<void(const DesktopApp& app)> frame_drawn;
    // Draws each frame: the window's own frame (`ui::frame::update_frame`)
    // or a test-build window's (such as the gallery of building blocks).
    // Without one a frame runs only the application state's own steps.
    std::function<void(DesktopApp& app, const WindowContext& context)> draw_frame;
};

// Opens the window and runs it until it is closed; the error is the text of
// the failure that kept it from opening. korvane-host opens it with its
// frame through `ui::frame::run_window_program`.
std::expected<void, std::string> run_window_program(const std::filesystem::path& config_path,
                                                    const WindowLoopHooks& hooks);

// Asks the running window (from any thread) to close, as the desktop would.
void request_window_close();

}  // namespace korvane::mesh_vpn::ui::window
