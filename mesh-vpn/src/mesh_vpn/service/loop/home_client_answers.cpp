#include "mesh_vpn/service/loop/home_client_answers.hpp"

#include <utility>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

namespace korvane::mesh_vpn::service::loop {

namespace authorization = mesh_vpn::admission::home_authorization;

RenewalAnswers::RenewalAnswers(std::shared_ptr<const mesh::MeshEngine> engine,
                               std::shared_ptr<admission::AdmissionMeshContext> mesh,
                               std::shared_ptr<telemetry::StatusHub> hub, CurrentHomeClient current)
    : engine_(std::move(engine)), mesh_(std::move(mesh)), hub_(std::move(hub)), current_(std::move(current)) {}

std::expected<HomeAnswerFit, ServiceError> RenewalAnswers::take_acceptance(
    const vpn_messages::HomeAcceptance& acceptance, const mesh::EngineMessage& message) {
    auto client = current_();
    if (!client) return HomeAnswerFit::Stale;
    auto applied = home::apply_home_renewal_acknowledgement(*engine_, message.sender, message.delivery.session, *client,
                                                            acceptance, *hub_);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return HomeAnswerFit::Stale;
    std::lock_guard lock(mutex_);
    bound_ = std::move(**applied);
    return HomeAnswerFit::Current;
}

std::expected<HomeAnswerFit, ServiceError> RenewalAnswers::match_rejection(
    const vpn_messages::HomeRejection& rejection) {
    auto client = current_();
    if (!client) return HomeAnswerFit::Stale;
    auto matches =
        authorization::home_authorization_renewal_matches(client->authorization, rejection.attempt_id.bytes());
    if (!matches) return std::unexpected(std::move(matches.error()));
    return *matches ? HomeAnswerFit::Current : HomeAnswerFit::Stale;
}

void RenewalAnswers::end_current_authorization(const mesh::EngineMessage& message) {
    if (mesh_) admission::record_service_admission_evidence(*mesh_, message.sender);
    if (auto client = current_()) authorization::cancel_home_authorization(client->authorization);
}

}  // namespace korvane::mesh_vpn::service::loop
