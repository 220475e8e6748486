#include "mesh_vpn/service/loop/pairing_host_task.hpp"

#include <utility>

#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::service::loop {

namespace rt = platform::runtime;
namespace activity = pairing::activity_log;

rt::Task<void> run_pairing_host_task(PairingHostShared shared, mesh::EngineMessage message) {
    auto answer = pairing::host::handle_pairing_frame(*shared.host, *shared.link, message.sender,
                                                      message.delivery.session, message.payload);
    if (!answer) co_return;  // the pairing host wrote the refusal
    if (auto live = shared.link->check_live_home_session(message.sender, message.delivery.session); !live) {
        shared.activity->write(message.sender,
                               {activity::PairingActivityLine::Dropped{std::string(kSessionEndedBeforeAnswerText)}});
        co_return;
    }
    auto key = relay::crypto::parse_identity_public_key(message.sender);
    if (!key) {
        // A live session was found for this sender, so its text names a key.
        shared.activity->write(message.sender,
                               {activity::PairingActivityLine::Dropped{std::string(kSessionEndedBeforeAnswerText)}});
        co_return;
    }
    mesh::PeerIdentity peer = key->bytes();
    rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> sending =
        shared.send(std::move(peer), std::move(*answer));
    auto sent = co_await std::move(sending);
    if (!sent) shared.activity->write(message.sender, {activity::PairingActivityLine::AnswerNotSent{sent.error()}});
}

PairingHostTask pairing_host_task(PairingHostShared shared) {
    return [shared = std::move(shared)](mesh::EngineMessage message) {
        return run_pairing_host_task(shared, std::move(message));
    };
}

}  // namespace korvane::mesh_vpn::service::loop
