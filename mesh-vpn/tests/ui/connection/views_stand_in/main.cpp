// A test-build window program: korvane-host's window drawing the add-home
// panel (with a Continue button that submits the code field, as the
// add-home dialog will) or, after "ring N", a relay ring of N relays in
// states 1, 2, … with reduced motion and no colour transitions. Commands on
// standard input: "where ROLE LABEL" prints "x y width height" of that
// widget as last drawn (or "none"), "value ROLE LABEL" its recorded value,
// "ring N" switches to the ring; the end of input closes the window.
#include "mesh_vpn/ui/add_home/add_home_panel.hpp"
#include "mesh_vpn/ui/connection/relay_ring.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "mesh_vpn/ui/window/window_program.hpp"
#include "ui/support/scripted_window.hpp"

#include <imgui.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace window = korvane::mesh_vpn::ui::window;
namespace widgets = korvane::mesh_vpn::ui::widgets;
namespace add_home = korvane::mesh_vpn::ui::add_home;
namespace connection = korvane::mesh_vpn::ui::connection;

// The ring's square in the 520 × 720 window.
constexpr connection::RingRect kRing{60, 120, 460, 520};

struct Shown {
    add_home::AddHomeView view;
    std::size_t ring_relays = 0;  // 0: the add-home panel
    connection::RingGeometry geometry;
};

void draw_views(window::DesktopApp& app, const window::WindowContext& context, Shown& shown) {
    const auto& p = app.palette;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("views", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    if (shown.ring_relays == 0) {
        ImGui::BeginChild("panel", ImVec2(0, 560), false, ImGuiWindowFlags_NoBackground);
        (void)add_home::draw_add_home_panel(shown.view, {app.widgets, p, true});
        ImGui::EndChild();
        if (widgets::action_button(app.widgets, "Continue", widgets::primary_button(p))) {
            (void)add_home::submit_add_home_code(shown.view);
            // The new stage is drawn in the next frame.
            window::wake(context.waker);
        }
    } else {
        (void)connection::rebuild_ring_geometry(shown.geometry, kRing, shown.ring_relays);
        std::vector<connection::RingRelay> relays(shown.ring_relays);
        for (std::size_t i = 0; i < relays.size(); ++i)
            relays[i].state = static_cast<std::uint8_t>(1 + i % 4);
        connection::draw_relay_ring(*ImGui::GetWindowDrawList(), shown.geometry, relays, connection::ring_palette(p),
                                    {.now = 0,
                                     .animation_clock = 0,
                                     .transitions = false,
                                     .reduce_motion = true,
                                     .disc_colour = p.surface,
                                     .track_colour = p.border});
        app.widgets.record(
            {"ring", "relays", {kRing.x0, kRing.y0, kRing.x1 - kRing.x0, kRing.y1 - kRing.y0}, true, ""});
    }
    ImGui::End();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: korvane-connection-views CONFIG\n", stderr);
        return 2;
    }
    std::mutex mutex;
    std::vector<window::WidgetNode> drawn;
    Shown shown;
    window::RepaintWakerHandle waker;
    window::WindowLoopHooks hooks;
    hooks.draw_frame = [&](window::DesktopApp& app, const window::WindowContext& context) {
        const std::lock_guard lock(mutex);
        waker = context.waker;
        app.widgets.begin_frame();
        window::apply_frame_theme(app, context);
        draw_views(app, context, shown);
    };
    hooks.frame_drawn = [&](const window::DesktopApp& app) {
        const std::lock_guard lock(mutex);
        drawn = app.widgets.nodes();
    };
    return korvane::mesh_vpn::ui::test::run_scripted_window(argv[1], std::move(hooks), [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        const auto first = line.find(' ');
        const std::string verb = line.substr(0, first);
        const std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
        if (verb == "ring") {
            shown.ring_relays = std::stoul(rest);
            window::wake(waker);
            std::printf("ok\n");
        } else if (verb == "where" || verb == "value") {
            const auto space = rest.find(' ');
            const std::string role = rest.substr(0, space);
            const std::string label = space == std::string::npos ? "" : rest.substr(space + 1);
            const window::WidgetNode* found = nullptr;
            for (const auto& node : drawn) {
                if (node.role == role && node.label == label) {
                    found = &node;
                    break;
                }
            }
            if (!found) {
                std::printf("none\n");
            } else if (verb == "value") {
                std::printf("%s\n", found->value.c_str());
            } else {
                std::printf("%d %d %d %d\n", static_cast<int>(found->rect.x), static_cast<int>(found->rect.y),
                            static_cast<int>(found->rect.width), static_cast<int>(found->rect.height));
            }
        } else {
            return false;
        }
        return true;
    });
}
