// A Home host for the tests whose Home client talks to it over a
// korvane-test-relay: a packet device that prepares and retires every
// admission, and the host's service loop for Home requests, which hands
// each admission request read from its engine's control queue to an
// admission worker of its own (`answer_home_admission`). Header only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::test_support {

class AdmittingDevice final : public mesh_vpn::service::home::HomeAdmissionDevice {
public:
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> prepare_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr) override {
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> retire_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr) override {
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }
};

inline mesh_vpn::admission::AuthenticatedIdentity identity_of(const relay::crypto::IdentityKey& key) {
    return mesh_vpn::admission::AuthenticatedIdentity(relay::crypto::parse_identity_public_key(key.text()).value());
}

// Each admission request read from the control queue goes to an admission
// worker of its own, unless `answering` says to leave it unanswered; `heard`
// counts the requests read.
inline platform::runtime::Task<void> serve_home_requests(std::shared_ptr<mesh_vpn::mesh::MeshEngine> engine,
                                                         mesh_vpn::mesh::EngineInbox& inbox,
                                                         mesh_vpn::service::home::HomeAdmissionAnswerHandles handles,
                                                         std::function<bool()> answering,
                                                         std::shared_ptr<std::atomic<int>> heard) {
    namespace rt = platform::runtime;
    using mesh_vpn::errors::ServiceError;
    std::vector<rt::JoinHandle<std::expected<void, ServiceError>>> workers;
    for (;;) {
        auto received = co_await mesh_vpn::mesh::recv_engine_message(inbox, true);
        if (!received) co_return;
        auto frame = mesh_vpn::vpn_messages::decode_home_request_frame(received->payload);
        if (!frame) continue;
        auto* request = std::get_if<mesh_vpn::vpn_messages::HomeAdmissionRequest>(&*frame);
        if (!request) continue;
        ++*heard;
        if (answering && !answering()) continue;
        auto key = relay::crypto::parse_identity_public_key(received->sender);
        if (!key) continue;
        workers.push_back(rt::spawn(mesh_vpn::service::home::answer_home_admission(
            engine, mesh_vpn::admission::AuthenticatedIdentity(std::move(*key)), std::move(*request),
            received->delivery.session, handles)));
    }
}

}  // namespace korvane::test_support
