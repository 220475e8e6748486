// Xvfb as a program of a rig host (so the windows started beside it share
// its network namespace), on a display number it chooses itself: it prints
// the number on standard output (-displayfd 1), which the rig's log keeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "support/eventually.hpp"
#include "testbed/rig/rig.hpp"

namespace korvane::test_support {

struct RigXvfb {
    testbed::rig::Program* program = nullptr;
    // ":N", or empty when Xvfb did not say within 20 s.
    std::string display;
    std::string log() const { return program != nullptr ? program->log() : "Xvfb did not start"; }
};

inline RigXvfb start_rig_xvfb(testbed::rig::Host& host) {
    RigXvfb xvfb;
    xvfb.program =
        host.start({.name = "Xvfb",
                    .path = "/usr/bin/Xvfb",
                    .arguments = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                    .ends_by_sigterm = true});
    if (xvfb.program == nullptr) return xvfb;
    (void)eventually(
        [&] {
            std::istringstream lines(xvfb.program->log());
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; }))
                    xvfb.display = ":" + line;
            }
            return !xvfb.display.empty();
        },
        std::chrono::seconds(20));
    return xvfb;
}

}  // namespace korvane::test_support
