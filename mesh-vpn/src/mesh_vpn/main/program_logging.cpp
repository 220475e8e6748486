#include "mesh_vpn/main/program_logging.hpp"

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::entry {

namespace logging = platform::logging;

void install_program_logging(std::string_view default_filter) {
    logging::install_stdout_from_environment(default_filter);
}

void log_termination(const std::string& error) {
    KLOG_ERROR("mesh_vpn", "mesh-vpn terminated", logging::field("error", error));
}

}  // namespace korvane::mesh_vpn::entry
