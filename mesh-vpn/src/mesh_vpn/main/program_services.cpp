#include "mesh_vpn/main/program_services.hpp"

#include "mesh_vpn/helper_client/service_status.hpp"
#include "mesh_vpn/main/program_logging.hpp"

namespace korvane::mesh_vpn::entry {

namespace {

// Modes whose subsystems this build does not carry yet fail with one line.
errors::ServiceError not_in_this_build(const std::string& what) {
    return errors::ServiceError{errors::ServiceError::State{what + " is not part of this build yet"}};
}

}  // namespace

EntryServices program_services(WindowProgram run_window_program) {
    EntryServices services;
    services.query_service_status = helper_client::query_service_status;
    services.install_logging = install_program_logging;
    services.log_fatal = log_termination;
    services.run_window_program = std::move(run_window_program);
    services.run_headless_service = [](config::AppConfig) -> platform::runtime::Task<ServiceResult> {
        co_return std::unexpected(not_in_this_build("the headless VPN service"));
    };
    return services;
}

}  // namespace korvane::mesh_vpn::entry
