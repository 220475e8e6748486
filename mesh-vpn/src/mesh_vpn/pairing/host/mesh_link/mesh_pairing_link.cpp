/*
 * Connects the pairing host to a running mesh engine. A received payload's sender and session
 * record are checked against the engine, and the result is a session object that keeps the peer's
 * key and a weak reference to the engine. The host later gives that object back to send a status,
 * and the send fails with the transport-stopped error if the engine has been destroyed. The link
 * itself holds the engine strongly.
 */
#include "mesh_vpn/pairing/host/mesh_link/mesh_pairing_link.hpp"

#include <utility>

#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/service/renewal/admission_renewal.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::pairing::host {

namespace rt = platform::runtime;

namespace {

// The weak reference lets the host store a session without prolonging the engine's life.
class MeshPairingSession final : public PairingSession {
public:
    MeshPairingSession(std::weak_ptr<mesh::MeshEngine> engine, relay::crypto::PublicKeyBytes peer)
        : engine_(std::move(engine)), peer_(peer) {}

    bool transport_running() const override {
        // Two things count as stopped: an engine that no longer exists, and one that still exists
        // but has been cancelled.
        auto engine = engine_.lock();
        return engine && !engine->cancellation.is_cancelled();
    }
    const std::weak_ptr<mesh::MeshEngine>& engine() const { return engine_; }
    const relay::crypto::PublicKeyBytes& peer() const { return peer_; }

private:
    std::weak_ptr<mesh::MeshEngine> engine_;
    relay::crypto::PublicKeyBytes peer_;
};

ServiceError transport_stopped() {
    return pairing_error_from_text(kTransportStoppedText);
}

class MeshPairingLink final : public PairingSessionLink {
public:
    explicit MeshPairingLink(std::shared_ptr<mesh::MeshEngine> engine) : engine_(std::move(engine)) {}

    std::expected<std::shared_ptr<PairingSession>, ServiceError> find_live_home_session(
        std::string_view peer, const PairingSessionRecord& record) override {
        // The endpoint is checked first; the key is decoded only for a peer that has a live
        // session. An identity that does not decode is reported as having no live endpoint.
        auto live = service::home::find_live_home_session(*engine_, peer, record);
        if (!live) return std::unexpected(live.error());
        auto key = relay::crypto::decode_identity_key_bytes(peer);
        if (!key) return std::unexpected(home_runtime::no_live_home_endpoint());
        return std::make_shared<MeshPairingSession>(engine_, *key);
    }

    std::expected<void, ServiceError> check_live_home_session(std::string_view peer,
                                                              const PairingSessionRecord& record) override {
        return service::home::check_live_home_session(*engine_, peer, record);
    }

    std::expected<void, ServiceError> invalidate_host_peer_session(std::string_view peer) override {
        auto mesh = service::renewal::engine_renewal_mesh(engine_);
        return service::admission::invalidate_host_peer_session(*mesh, peer);
    }

    rt::Task<std::expected<void, ServiceError>> send_mesh_message_to_session(std::shared_ptr<PairingSession> session,
                                                                             Bytes message) override {
        // The cast relies on the session having come from `find_live_home_session` of this kind of
        // link. The reference stays valid across the wait because the coroutine's frame owns
        // `session`.
        const auto& device = static_cast<const MeshPairingSession&>(*session);
        // The strong reference is taken here and handed to the send, so the engine is not looked
        // up again during the wait.
        auto engine = device.engine().lock();
        if (!engine) co_return std::unexpected(transport_stopped());
        auto send = mesh::send_over_peer_session(std::move(engine), device.peer(), std::move(message));
        auto outcome = co_await std::move(send);
        // The outcome has two layers: the payload may come back unsent with an error, or the send
        // itself gives a result that can be an error. Both reach the caller as a plain
        // `ServiceError`.
        if (auto* returned = std::get_if<mesh::ReturnedPayload>(&outcome))
            co_return std::unexpected(std::move(returned->error));
        auto& sent = std::get<0>(outcome);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
};

}  // namespace

std::shared_ptr<PairingSessionLink> mesh_pairing_link(std::shared_ptr<mesh::MeshEngine> engine) {
    return std::make_shared<MeshPairingLink>(std::move(engine));
}

}  // namespace korvane::mesh_vpn::pairing::host
