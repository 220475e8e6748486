// A test-build window program: korvane-host's window with a frame counter
// and a line protocol on standard input, for the tests that watch when the
// window draws. Commands: "frames" prints the frames drawn so far; "drawn"
// the status text the last frame showed; "status TEXT" sets the status
// hub's text from this (non-UI) thread, as the VPN service does; "burst N
// TEXT" sets it N times, a millisecond apart, and then to TEXT, and
// answers "ok MS" with the milliseconds the burst took; "identity
// TEXT" publishes TEXT as the device's identity, as the running service
// does; "where ROLE LABEL" prints the last frame's widget of that role and
// label as "x y width height enabled", or "none", "value ROLE LABEL" its
// recorded value; the end of input closes the window. Two further
// arguments replace the account pages the onboarding banner links to. With
// KORVANE_PROBE_REDUCE_MOTION set the window runs with Reduce motion on.
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/window/window_program.hpp"
#include "ui/support/scripted_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    namespace window = korvane::mesh_vpn::ui::window;
    namespace telemetry = korvane::mesh_vpn::telemetry;
    if (argc != 2 && argc != 4) {
        std::fputs("usage: korvane-window-frame-probe CONFIG [SIGN-UP-PAGE LOG-IN-PAGE]\n", stderr);
        return 2;
    }
    std::atomic<std::uint64_t> frames{0};
    std::mutex drawn_mutex;
    std::string drawn;
    std::vector<window::WidgetNode> widgets;
    window::WindowLoopHooks hooks;
    hooks.frames = &frames;
    hooks.draw_frame = korvane::mesh_vpn::ui::frame::update_frame;
    hooks.frame_drawn = [&](const window::DesktopApp& app) {
        const std::lock_guard lock(drawn_mutex);
        drawn = app.status.status_text;
        widgets = app.widgets.nodes();
    };
    std::shared_ptr<telemetry::StatusHub> hub;
    hooks.started = [&](window::DesktopApp& app) {
        hub = app.service.hub;
        if (argc == 4) app.account_pages = {argv[2], argv[3]};
        // The connection card's spinner and fades repaint every 16 ms while
        // a connection changes; with Reduce motion on, every frame counted
        // comes from a wake or from input.
        if (std::getenv("KORVANE_PROBE_REDUCE_MOTION") != nullptr) app.reduce_motion = true;
    };
    return korvane::mesh_vpn::ui::test::run_scripted_window(argv[1], std::move(hooks), [&](const std::string& line) {
        if (line == "frames") {
            std::printf("%llu\n", static_cast<unsigned long long>(frames.load()));
        } else if (line == "drawn") {
            const std::lock_guard lock(drawn_mutex);
            std::printf("%s\n", drawn.c_str());
        } else if (line.starts_with("burst ")) {
            const auto space = line.find(' ', 6);
            const int count = std::stoi(line.substr(6, space - 6));
            const auto began = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                telemetry::set_connection_status(*hub, 1, "step " + std::to_string(i), std::nullopt);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            telemetry::set_connection_status(*hub, 0, line.substr(space + 1), std::nullopt);
            const auto took = std::chrono::steady_clock::now() - began;
            std::printf("ok %lld\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        } else if (line.starts_with("identity ")) {
            telemetry::set_device_identity_text(*hub, line.substr(9));
            std::printf("ok\n");
        } else if (line.starts_with("where ") || line.starts_with("value ")) {
            const std::string rest = line.substr(6);
            const auto space = rest.find(' ');
            const std::string role = rest.substr(0, space);
            const std::string label = space == std::string::npos ? "" : rest.substr(space + 1);
            const std::lock_guard lock(drawn_mutex);
            const auto found = std::find_if(widgets.begin(), widgets.end(), [&](const window::WidgetNode& node) {
                return node.role == role && node.label == label;
            });
            if (found == widgets.end()) {
                std::printf("none\n");
            } else if (line.starts_with("value ")) {
                std::printf("%s\n", found->value.c_str());
            } else {
                std::printf("%d %d %d %d %d\n", static_cast<int>(found->rect.x), static_cast<int>(found->rect.y),
                            static_cast<int>(found->rect.width), static_cast<int>(found->rect.height),
                            found->enabled ? 1 : 0);
            }
        } else if (line.starts_with("status ")) {
            telemetry::set_connection_status(*hub, 1, line.substr(7), std::nullopt);
            std::printf("ok\n");
        } else {
            return false;
        }
        return true;
    });
}
