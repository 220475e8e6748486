// Shorthands for failing with a ServiceError of the Config or Protocol kind,
// as the configuration and Home checks do.
#pragma once

#include <expected>
#include <string>

#include "mesh_vpn/service/service_error.hpp"

namespace korvane::mesh_vpn::config {

inline std::unexpected<service::ServiceError> config_error(std::string text) {
    return std::unexpected(service::ServiceError{service::ServiceError::Config{std::move(text)}});
}

inline std::unexpected<service::ServiceError> protocol_error(std::string text) {
    return std::unexpected(service::ServiceError{service::ServiceError::Protocol{std::move(text)}});
}

}  // namespace korvane::mesh_vpn::config
