#include "mesh_vpn/home_runtime/service_support.hpp"

#include <string>

namespace korvane::mesh_vpn::home_runtime {

using errors::ServiceError;

namespace {

ServiceError state(const char* text) {
    return ServiceError{ServiceError::State{text}};
}

}  // namespace

ServiceError err_home_device_dns_query_share_exhausted() {
    return state("Home device DNS query share is exhausted");
}

ServiceError err_home_device_dns_observer_share_exhausted() {
    return state("Home device DNS observer share is exhausted");
}

ServiceError err_home_forwarder_state_unavailable() {
    return state("Home forwarder state is unavailable");
}

ServiceError err_home_forwarder_cancelled() {
    return state("Home forwarder was cancelled");
}

ServiceError catalog_write_error(const std::filesystem::path& path, errors::IoError error) {
    return ServiceError{
        ServiceError::Config{"cannot write connection catalog " + path.string() + ": " + errors::to_string(error)}};
}

}  // namespace korvane::mesh_vpn::home_runtime
