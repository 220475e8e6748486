#include "mesh_vpn/service/admission/sharing_slot.hpp"

namespace korvane::mesh_vpn::service::admission {

bool sharing_slot_matches(SharingSession& session, std::uint64_t transfer, bool value) {
    auto slot = session.slot.write();
    if (!slot->has_value() || (*slot)->transfer != transfer || !(*slot)->flag) return false;
    (*slot)->flag->send_replace(value);
    return true;
}

}  // namespace korvane::mesh_vpn::service::admission
