// Shorthands of the Linux network code of the service and the native Home
// session for failing with a system call's error number or a route-class
// text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::native_home::linux {

inline std::unexpected<errors::ServiceError> io_failure(int number) {
    return std::unexpected(errors::ServiceError{errors::ServiceError::Io{errors::IoError::from_errno(number)}});
}

inline std::unexpected<errors::ServiceError> route_failure(std::string_view text) {
    return std::unexpected(errors::ServiceError{errors::ServiceError::Route{std::string(text)}});
}

}  // namespace korvane::mesh_vpn::native_home::linux
