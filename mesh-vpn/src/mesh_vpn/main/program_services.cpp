#include "mesh_vpn/main/program_services.hpp"

#include "mesh_vpn/helper_client/service_status.hpp"
#include "mesh_vpn/main/program_logging.hpp"
#include "mesh_vpn/service/headless/home_readmission_service.hpp"

namespace korvane::mesh_vpn::entry {

platform::runtime::Task<ServiceResult> run_headless_service(config::AppConfig config) {
    return service::headless::readmit_home_service(std::move(config), service::headless::HeadlessServiceParts{});
}

EntryServices program_services(WindowProgram run_window_program) {
    EntryServices services;
    services.query_service_status = helper_client::query_service_status;
    services.install_logging = install_program_logging;
    services.log_fatal = log_termination;
    services.run_window_program = std::move(run_window_program);
    services.run_headless_service = run_headless_service;
    return services;
}

}  // namespace korvane::mesh_vpn::entry
