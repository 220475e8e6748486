#include "mesh_vpn/service/home/home_session.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::service::home {

namespace rt = platform::runtime;
using errors::ServiceError;

namespace {

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

}  // namespace

rt::Task<std::expected<void, ServiceError>> HomeAdmissionDevice::prepare_home_admission(admission::AdmissionEntryPtr) {
    co_return std::unexpected(state_error(kHomeAdmissionUnsupportedText));
}

rt::Task<std::expected<void, ServiceError>> HomeAdmissionDevice::retire_home_admission(admission::AdmissionEntryPtr) {
    co_return std::unexpected(state_error(kHomeRetirementUnsupportedText));
}

rt::Task<std::expected<void, ServiceError>> run_home_session(std::shared_ptr<HomeAdmissionDevice> device,
                                                             admission::AdmissionContextPtr context,
                                                             rt::CancellationToken cancellation) {
    namespace lifecycle = admission::home_admission;
    for (;;) {
        if (cancellation.is_cancelled()) co_return std::expected<void, ServiceError>{};
        rt::Task<void> stopped = cancellation.cancelled();
        rt::Task<void> due = lifecycle::wait_admission_maintenance(context);
        auto first = rt::select(std::move(stopped), std::move(due));
        const auto woken = co_await std::move(first);
        if (woken.index() == 0 || cancellation.is_cancelled()) co_return std::expected<void, ServiceError>{};

        const std::vector<admission::AdmissionEntryPtr> waiting = lifecycle::run_admission_maintenance(*context);
        for (const admission::AdmissionEntryPtr& entry : waiting) {
            auto retire = device->retire_home_admission(entry);
            std::expected<void, ServiceError> retired = co_await std::move(retire);
            if (!retired) co_return retired;
            lifecycle::finish_home_retirement(*context, entry);
        }
    }
}

rt::Task<ServiceError> await_home_policy_change(rt::watch::Receiver<bool> access_revoked) {
    for (;;) {
        if (access_revoked.borrow_and_update()) {
            co_return ServiceError{ServiceError::HomeRejected{
                errors::HomeAdmissionRefusal::from_bytes(
                    static_cast<std::uint8_t>(errors::HomeRefusalKind::AccessDenied), std::uint8_t{0}),
                std::string(kHomeAccessRevokedText)}};
        }
        auto change = access_revoked.changed();
        const auto changed = co_await std::move(change);
        if (!changed) co_return state_error(kHomeAccessUpdatesStoppedText);
    }
}

}  // namespace korvane::mesh_vpn::service::home
