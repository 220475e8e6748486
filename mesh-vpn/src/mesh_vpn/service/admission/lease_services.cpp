#include "mesh_vpn/service/admission/lease_services.hpp"

#include <vector>

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::service::admission {

using mesh_vpn::admission::AdmissionContext;
using mesh_vpn::admission::AdmissionEntryPtr;
using mesh_vpn::admission::AdmissionTableWrite;

bool publish_admission_count(AdmissionContext& publishing, AdmissionContext& policy, std::uint8_t previous_state,
                             std::uint64_t generation, std::uint8_t new_state) {
    if (generation < policy.policy_generation_floor().load(std::memory_order_acquire)) {
        policy.policy_stale_mark().store(1, std::memory_order_release);
    } else if (previous_state == new_state) {
        return false;
    }
    publishing.admission_state_watch().send_if_modified([](std::uint64_t& counter) {
        if (counter != UINT64_MAX) ++counter;
        return true;
    });
    return true;
}

std::size_t disconnect_password_clients(AdmissionContext& context) {
    std::vector<AdmissionEntryPtr> evicted;
    {
        AdmissionTableWrite table(context);
        for (const auto& identity : table->password_set) {
            if (const auto found = table->identities.find(identity); found != table->identities.end())
                evicted.push_back(found->second);
        }
        // Eviction takes the identity out of the set walked above.
        for (const auto& entry : evicted)
            mesh_vpn::admission::evict_admission(*table, entry);
    }
    if (evicted.empty()) return 0;
    KLOG_INFO(kAdmissionLogTarget, "Home password clients disconnected because password access changed",
              platform::logging::field("disconnected", static_cast<std::uint64_t>(evicted.size())));
    mesh_vpn::admission::notify_admission_changed(context);
    return evicted.size();
}

std::optional<SharingVisibilitySnapshot> sharing_visibility_snapshot(const mesh_vpn::admission::AdmissionEntry& lease) {
    const auto& session = lease.home();
    if (!session || !session->sharing_visibility || session->sharing_visibility->poisoned()) return std::nullopt;
    const std::uint8_t visibility = *session->sharing_visibility->read();
    return SharingVisibilitySnapshot{lease.identity(), session, visibility};
}

}  // namespace korvane::mesh_vpn::service::admission
