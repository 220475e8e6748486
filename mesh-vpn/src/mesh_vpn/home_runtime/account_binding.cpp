#include "mesh_vpn/home_runtime/account_binding.hpp"

namespace korvane::mesh_vpn::home_runtime {

errors::ServiceError invalid_account_binding_error(const korvane::wire::VerifyError&) {
    return errors::ServiceError{errors::ServiceError::State{"invalid account binding"}};
}

}  // namespace korvane::mesh_vpn::home_runtime
