// Test helper: the window with the frame probe's line protocol on a private
// Xvfb, with widgets found by role and label in the last frame's registry
// and clicked through XTEST (xdotool).
#pragma once

#include "ui/support/x_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test_support {

struct ProbeWidget {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool enabled = false;
};

class ProbeWindow {
public:
    ProbeWindow(const XvfbServer& x, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment)
        : display_(x.display()), probe_(KORVANE_WINDOW_FRAME_PROBE, arguments, environment) {
        if (probe_.read_line() != "started") return;
        window_ = wait_for_window(display_, "^Korvane VPN$");
    }

    bool ready() const { return window_.has_value(); }
    const std::string& window() const { return *window_; }
    ChildProgram& probe() { return probe_; }

    // The widget once a frame has drawn it (waiting up to `limit`).
    std::optional<ProbeWidget> find(const std::string& role, const std::string& label,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            probe_.send_line("where " + role + " " + label);
            const auto line = probe_.read_line();
            ProbeWidget widget;
            int enabled = 0;
            if (line && std::sscanf(line->c_str(), "%d %d %d %d %d", &widget.x, &widget.y, &widget.width,
                                    &widget.height, &enabled) == 5) {
                widget.enabled = enabled != 0;
                return widget;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Moves the pointer onto the widget's middle, then clicks there.
    bool click(const std::string& role, const std::string& label) {
        const auto widget = find(role, label);
        if (!widget) return false;
        const std::string x = std::to_string(widget->x + widget->width / 2);
        const std::string y = std::to_string(widget->y + widget->height / 2);
        if (x_tool(display_, "xdotool", {"mousemove", "--window", *window_, x, y}).status != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return x_tool(display_, "xdotool", {"click", "1"}).status == 0;
    }
    // Clicks the tab until the main screen shows it (the first click after
    // the window is mapped can come before it takes pointer input).
    bool select_tab(const std::string& name) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!click("tab", name)) return false;
            if (find("screen", name, std::chrono::seconds(2))) return true;
        }
        return false;
    }
    // Ends the window through the end of its input.
    int close() {
        probe_.close_input();
        return probe_.wait();
    }

private:
    std::string display_;
    ChildProgram probe_;
    std::optional<std::string> window_;
};

}  // namespace korvane::test_support
