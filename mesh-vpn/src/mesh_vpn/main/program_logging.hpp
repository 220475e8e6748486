// korvane-host's logging: the process-wide logger on standard output, and
// the one event that ends a failed run.
#pragma once

#include <string>
#include <string_view>

namespace korvane::mesh_vpn::entry {

// The filter comes from the environment; `default_filter` applies when it
// is absent or does not parse.
void install_program_logging(std::string_view default_filter);

// Level error, target mesh_vpn, "mesh-vpn terminated", field error.
void log_termination(const std::string& error);

}  // namespace korvane::mesh_vpn::entry
