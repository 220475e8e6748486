// A Home client's take-over of its host's answers in the service loop, over
// the client's current authorization: an acceptance counts only when it
// answers the renewal in flight (`apply_home_renewal_acknowledgement`,
// which checks the live endpoint, extends and binds the authorization), a
// rejection only when it names that attempt. Everything else is stale and
// the loop counts and drops it. The bound renewal is kept here until the
// next one replaces it, so its endpoint lives as long as the binding.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"

namespace korvane::mesh_vpn::service::loop {

// The client's current authorization, none while it holds none.
using CurrentHomeClient = std::function<std::optional<home::HomeClientAuthorization>()>;

class RenewalAnswers final : public HomeClientAnswers {
public:
    RenewalAnswers(std::shared_ptr<const mesh::MeshEngine> engine,
                   std::shared_ptr<admission::AdmissionMeshContext> mesh, std::shared_ptr<telemetry::StatusHub> hub,
                   CurrentHomeClient current);

    std::expected<HomeAnswerFit, ServiceError> take_acceptance(const vpn_messages::HomeAcceptance& acceptance,
                                                               const mesh::EngineMessage& message) override;
    std::expected<HomeAnswerFit, ServiceError> match_rejection(const vpn_messages::HomeRejection& rejection) override;
    void end_current_authorization(const mesh::EngineMessage& message) override;

private:
    std::shared_ptr<const mesh::MeshEngine> engine_;
    std::shared_ptr<admission::AdmissionMeshContext> mesh_;
    std::shared_ptr<telemetry::StatusHub> hub_;
    CurrentHomeClient current_;
    std::mutex mutex_;
    std::optional<home::BoundHomeRenewal> bound_;
};

}  // namespace korvane::mesh_vpn::service::loop
