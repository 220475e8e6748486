#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"

#include <algorithm>

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::native_home::readmission {

namespace {

using errors::HomeRefusalKind;
using errors::ServiceError;

bool is_readmittable_refusal(HomeRefusalKind kind) {
    switch (kind) {
        case HomeRefusalKind::StalePolicy:
        case HomeRefusalKind::StaleSession:
        case HomeRefusalKind::ReconnectRequired: return true;
        default: return false;
    }
}

}  // namespace

ReadmissionBackoffClass readmission_backoff_class(std::optional<SessionElapsed> elapsed) {
    if (!elapsed) return ReadmissionBackoffClass::NeverStarted;
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(*elapsed);
    return whole_seconds >= kLongSessionRun ? ReadmissionBackoffClass::LongRun : ReadmissionBackoffClass::ShortRun;
}

bool is_readmittable(const ServiceError& error) {
    if (const auto* rejected = std::get_if<ServiceError::HomeRejected>(&error.kind)) {
        return is_readmittable_refusal(rejected->reason.kind());
    }
    return error.is<ServiceError::RelayReadinessTimeout>() || error.is<ServiceError::ConnectionTimeout>() ||
           error.is<ServiceError::HomeUnavailable>() || error.is<ServiceError::HomeReadmissionRequired>() ||
           error.is<ServiceError::HomeNetworkPolicyEnded>();
}

std::optional<ReadmissionDelay> ReadmissionPolicy::next_delay(const ServiceError& error,
                                                              ReadmissionBackoffClass session_class) {
    if (session_class == ReadmissionBackoffClass::LongRun) delay_ = kFirstReadmissionDelay;
    if (session_class == ReadmissionBackoffClass::NeverStarted && !armed_) return std::nullopt;
    if (!is_readmittable(error)) return std::nullopt;
    armed_ = true;
    const ReadmissionDelay wait = delay_;
    delay_ = std::min<ReadmissionDelay>(wait * 2, kLongestReadmissionDelay);
    return wait;
}

void log_readmission(const ServiceError& error, ReadmissionDelay delay) {
    using platform::logging::field;
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    KLOG_WARN(kReadmissionLogTarget, kReadmittingMessage, field("error", errors::to_string(error)),
              field("delay_ms", static_cast<std::uint64_t>(delay_ms)));
}

}  // namespace korvane::mesh_vpn::native_home::readmission
