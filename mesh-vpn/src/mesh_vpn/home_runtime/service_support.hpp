// Fixed errors of the Home host's gateway, DNS and forwarder code, and the
// error of a connection catalog that could not be written.
#pragma once

#include <filesystem>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::home_runtime {

// State errors with their fixed texts.
errors::ServiceError err_home_device_dns_query_share_exhausted();
errors::ServiceError err_home_device_dns_observer_share_exhausted();
errors::ServiceError err_home_forwarder_state_unavailable();
errors::ServiceError err_home_forwarder_cancelled();

// Config "cannot write connection catalog <path>: <I/O error>".
errors::ServiceError catalog_write_error(const std::filesystem::path& path, errors::IoError error);

}  // namespace korvane::mesh_vpn::home_runtime
