// The line protocol of the test-build window programs: once the window has
// started, a thread of its own prints "started", answers each line of
// standard input through the program's `answer` (which prints its reply and
// returns false for a line it does not know, answered "unknown"), and closes
// the window at the end of input.
#pragma once

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "mesh_vpn/ui/window/window_program.hpp"

namespace korvane::mesh_vpn::ui::test {

// Runs the window program of `config` with `hooks` (a `started` hook of its
// own runs first, on the window's thread) and the command thread; the
// program's exit status.
inline int run_scripted_window(const char* config, window::WindowLoopHooks hooks,
                               const std::function<bool(const std::string& line)>& answer) {
    std::jthread commands;
    auto started = std::move(hooks.started);
    hooks.started = [&](window::DesktopApp& app) {
        if (started) started(app);
        commands = std::jthread([&answer] {
            std::printf("started\n");
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!answer(line)) std::printf("unknown\n");
                std::fflush(stdout);
            }
            window::request_window_close();
        });
    };
    auto result = window::run_window_program(config, hooks);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        // The command thread may wait on standard input for good.
        commands.detach();
        return 1;
    }
    return 0;
}

}  // namespace korvane::mesh_vpn::ui::test
