// A test-build window program: korvane-host's window drawing every view
// building block and icon in place of its views, in the desktop's variant.
// Commands on standard input: "where ROLE LABEL" prints the rectangle
// "x y width height" of that widget as last drawn (or "none"), "dark"
// prints whether the last frame was dark; the end of input closes it.
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/icons.hpp"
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
namespace theme = korvane::mesh_vpn::ui::theme;

// Runs once per frame inside the window's ImGui frame. The building blocks get the registry, whose
// nodes main copies afterwards to answer "where"; the secret belongs to the caller, so its text
// lasts from frame to frame.
void draw_gallery(window::DesktopApp& app, widgets::SecretText& secret) {
    const theme::Palette& p = app.palette;
    auto& registry = app.widgets;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Begin reads both values, so they are pushed before it. They are popped straight after, so
    // that windows opened later in the frame keep the theme's rounding and border.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("gallery", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(2);
    widgets::page_body(registry, 4, [&] {
        widgets::card(registry, p, [&] {
            {
                ImGui::PushFont(theme::font_or_current(theme::fonts().heading));
                ImGui::TextUnformatted("Korvane VPN");
                ImGui::PopFont();
            }
            widgets::section_heading(registry, "Send a file", "Choose a file for a device of this Home.", p.text,
                                     p.text_muted);
            (void)widgets::text_link(registry, "Show device settings", p);
            (void)widgets::action_button(registry, "Continue", widgets::primary_button(p));
            ImGui::SameLine();
            (void)widgets::action_button(registry, "Cancel", widgets::secondary_button(p));
            (void)widgets::action_button(registry, "Remove home", widgets::danger_outline_button(p));
            ImGui::SameLine();
            (void)widgets::action_button(registry, "Delete", widgets::danger_button(p));
            widgets::hover_tooltip(registry, "Reach devices at home. Other internet traffic uses this connection.");
        });
        ImGui::Dummy(ImVec2(0, 2));
        widgets::notice_box(registry, "The Home did not answer. Check that it is on and try again.", p);
        widgets::password_field(registry, "Access password", p, "Saved on this device only", p.text_muted, secret);
        widgets::setting_row(
            registry, 240, [&] { widgets::setting_label(registry, p, "Reduce motion", "No animations."); },
            [&](widgets::RowRight right) {
                // ImGui draws a checkbox as a square with sides of the frame height, so this
                // reserves exactly its size.
                const float box = ImGui::GetFrameHeight();
                right.place(ImVec2(box, box));
                // ImGui does not store a checkbox's value; a plain local would reset it to off on
                // every frame. The "##" label gives the box an ID but shows no text, as the row
                // has its own label.
                static bool on = false;
                ImGui::Checkbox("##reduce-motion", &on);
            });
        widgets::legend_row(registry, p.accent, "Sent", "1.2 MB/s");
        widgets::draw_slotted_code(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), "48213907", 26, 10,
                                   theme::fonts().heading, p.text);
        // Painting into a draw list does not move the layout cursor, so this makes room for the
        // code above; without it the icons would be painted over the digits.
        ImGui::Dummy(ImVec2(0, 30));
        // Icons 0 to 8 at 24 and at 52 points.
        for (const float size : {24.0F, 52.0F}) {
            for (int kind = 0; kind <= 8; ++kind) {
                // The empty item claims the square in the layout, and its rectangle then tells
                // paint_icon where to draw.
                ImGui::Dummy(ImVec2(size, size));
                widgets::paint_icon(*ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                    static_cast<widgets::IconKind>(kind), p.accent_strong, p.accent);
                // There is no SameLine after the last icon, so the next size starts a row of its
                // own. A changed upper bound in the loop has to be changed here too.
                if (kind < 8) ImGui::SameLine();
            }
        }
    });
    ImGui::End();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: korvane-window-gallery CONFIG\n", stderr);
        return 2;
    }
    // Guards drawn and dark, which the frame_drawn hook writes and the command handler reads.
    std::mutex mutex;
    std::vector<window::WidgetNode> drawn;
    bool dark = false;
    widgets::SecretText secret;
    secret.assign("not shown");
    window::WindowLoopHooks hooks;
    hooks.draw_frame = [&](window::DesktopApp& app, const window::WindowContext& context) {
        app.widgets.begin_frame();
        // Comes before the drawing, because draw_gallery takes its colours from app.palette.
        window::apply_frame_theme(app, context);
        draw_gallery(app, secret);
    };
    hooks.frame_drawn = [&](const window::DesktopApp& app) {
        const std::lock_guard lock(mutex);
        // A copy taken after the frame is complete, so a command never sees a half-filled
        // registry.
        drawn = app.widgets.nodes();
        dark = app.dark_theme;
    };
    return korvane::mesh_vpn::ui::test::run_scripted_window(argv[1], std::move(hooks), [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        if (line == "dark") {
            std::printf("%s\n", dark ? "yes" : "no");
        } else if (line.starts_with("where ")) {
            // "where " is 6 characters long. The role ends at the next space and the label is
            // everything after it, spaces included: "where button Remove home" gives "button" and
            // "Remove home". With no second space the role takes the rest of the line and the
            // label is empty.
            const auto space = line.find(' ', 6);
            const std::string role = line.substr(6, space - 6);
            const std::string label = space == std::string::npos ? "" : line.substr(space + 1);
            bool found = false;
            // If several widgets share a role and label, the first one in the list answers.
            for (const auto& node : drawn) {
                if (node.role == role && node.label == label) {
                    // The casts drop the fraction, so 10.9 is printed as 10.
                    std::printf("%d %d %d %d\n", static_cast<int>(node.rect.x), static_cast<int>(node.rect.y),
                                static_cast<int>(node.rect.width), static_cast<int>(node.rect.height));
                    found = true;
                    break;
                }
            }
            // Each "where" prints exactly one line, found or not, so a caller can read one line
            // per command.
            if (!found) std::printf("none\n");
        } else {
            return false;
        }
        return true;
    });
}
