#include "mesh_vpn/home_runtime/account_binding.hpp"

namespace korvane::mesh_vpn::home_runtime {

service::ServiceError invalid_account_binding_error(relay::wire::VerifyError) {
  return service::ServiceError{service::ServiceError::State{"invalid account binding"}};
}

}  // namespace korvane::mesh_vpn::home_runtime
