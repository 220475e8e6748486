#include "mesh_vpn/admission/home_admission/admission_record.hpp"

#include <algorithm>
#include <utility>

namespace korvane::mesh_vpn::admission::home_admission {

HomeAdmissionRecord::HomeAdmissionRecord(vpn_messages::HomeAdmissionRequest admitted, HomeIdBytes session_id,
                                         std::uint64_t policy_generation,
                                         std::shared_ptr<const home_helper::HomeNetworkPolicy> policy)
    : admitted_(std::move(admitted)),
      session_id_(session_id),
      policy_generation_(policy_generation),
      policy_(std::move(policy)) {
    sharing_.directory_revision = admitted_.directory_revision;
    sharing_.hidden = admitted_.sharing_hidden;
}

std::optional<vpn_messages::HomeAdmissionRequest> HomeAdmissionRecord::request_for_attempt(
    const home::HomeAttemptId& attempt) const {
    if (admitted_.attempt_id == attempt) return admitted_;
    std::lock_guard lock(mutex_);
    if (last_renewal_ && last_renewal_->attempt_id == attempt) return last_renewal_;
    return std::nullopt;
}

void HomeAdmissionRecord::store_renewal(vpn_messages::HomeAdmissionRequest request) {
    std::lock_guard lock(mutex_);
    last_renewal_ = std::move(request);
}

HomeAdmissionRecord::Sharing HomeAdmissionRecord::sharing() const {
    std::lock_guard lock(mutex_);
    return sharing_;
}

bool HomeAdmissionRecord::take_directory_resend() {
    std::lock_guard lock(mutex_);
    return std::exchange(sharing_.resend_directory, false);
}

void HomeAdmissionRecord::raise_directory_revision(std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    sharing_.directory_revision = std::max(sharing_.directory_revision, revision);
}

void HomeSharingSignal::bump(std::uint64_t by) {
    channel_.first.send_if_modified([by](std::uint64_t& version) {
        version += by;
        return true;
    });
}

void publish_sharing_change(HomeSharingSignal& signal, HomeAdmissionRecord& record, std::uint64_t directory_revision,
                            bool sharing_hidden) {
    std::uint64_t bump = 0;
    {
        std::lock_guard lock(record.mutex_);
        auto& sharing = record.sharing_;
        if (directory_revision < sharing.directory_revision) {
            sharing.resend_directory = true;
            bump = 1;
        } else {
            sharing.directory_revision = directory_revision;
            if (sharing_hidden != sharing.hidden) {
                sharing.hidden = sharing_hidden;
                bump = 2;
            }
        }
    }
    if (bump != 0) signal.bump(bump);
}

std::shared_ptr<HomeAdmissionRecord> home_admission_record(const AdmissionEntry& entry) {
    const auto& home = entry.home();
    return home ? home->admission : nullptr;
}

}  // namespace korvane::mesh_vpn::admission::home_admission
