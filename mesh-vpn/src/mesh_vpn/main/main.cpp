// korvane-host: the user's VPN program (window program, headless service,
// identity and service-status queries).
#include <cstdio>
#include <variant>

#include "mesh_vpn/main/command_line.hpp"
#include "mesh_vpn/main/program_services.hpp"
#include "mesh_vpn/main/run_modes.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "platform/memory/heap_settings.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: the packet paths' buffers stay in the heap.
    (void)korvane::platform::memory::keep_packet_buffers_in_the_heap();
    namespace entry = korvane::mesh_vpn::entry;
    auto parsed = entry::parse_command_line(argc, argv);
    if (const auto* exit = std::get_if<entry::ParseExit>(&parsed)) {
        (void)std::fputs(exit->out.c_str(), stdout);
        (void)std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    return entry::run_entry(std::get<entry::Arguments>(parsed),
                            entry::program_services([](const std::filesystem::path& config_path) {
                                return korvane::mesh_vpn::ui::frame::run_window_program(config_path);
                            }));
}
