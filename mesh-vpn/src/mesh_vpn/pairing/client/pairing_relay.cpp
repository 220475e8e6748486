/*
 * Starts a mesh engine whose peer list holds the invitation's host alone and hands it to the
 * pairing client as a relay object. The start function decodes the host's key, runs the engine and
 * refuses one without a data queue, because the relay takes that queue out of the inbox and lends
 * it to its caller. Frames leave through the engine and arrive on the queue. Shutdown gives the
 * engine away, so sends and session checks have to come before it.
 */
#include "mesh_vpn/pairing/client/pairing_relay.hpp"

#include <utility>

#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "relay/access_control/access_control.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::pairing::client {

namespace rt = platform::runtime;

namespace {

class MeshPairingRelay final : public PairingRelay {
public:
    // Expects `running.inbox.data` to be set: `incoming()` dereferences `incoming_` directly, and
    // the start function turns away an engine without that queue.
    MeshPairingRelay(mesh::RunningMeshEngine running, mesh::PeerIdentity host)
        : engine_(std::move(running.engine)), inbox_(std::move(running.inbox)), host_(host) {
        // Pairing frames are sorted into the data queue; nothing else of
        // the inbox is read during pairing.
        if (inbox_.data) incoming_ = std::move(*inbox_.data);
        // Moving out of an optional leaves it engaged with a moved-from receiver; the reset makes
        // the inbox show the queue as gone.
        inbox_.data.reset();
    }

    rt::Task<std::expected<void, ServiceError>> send(Bytes frame) override {
        auto sending = mesh::send_circuit_only(engine_, host_, std::move(frame));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }

    std::expected<void, ServiceError> check_live_session(std::string_view sender,
                                                         const corvat::events::PreparedPeerSession& session) override {
        return service::home::check_live_home_session(*engine_, sender, session);
    }

    rt::mpsc::Receiver<mesh::EngineMessage>& incoming() override { return *incoming_; }

    rt::Task<void> shutdown() override {
        // The move below leaves `engine_` null, so a second call ends here.
        if (!engine_) co_return;
        auto stopping = mesh::shutdown_mesh_engine(std::move(engine_));
        co_await std::move(stopping);
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
    mesh::EngineInbox inbox_;
    std::optional<rt::mpsc::Receiver<mesh::EngineMessage>> incoming_;
    mesh::PeerIdentity host_;
};

}  // namespace

rt::Task<std::expected<mesh::RunningMeshEngine, ServiceError>> run_mesh_engine_for_pairing(
    PairingRelayRequest request) {
    mesh::MeshEngineStart start{
        .seed_relays = std::move(request.seed_relays),
        .identity = std::move(request.identity),
        .requested_routes = {},
        .underlay_hook = nullptr,
        .peer_access = relay::access_control::single_identity_allow_list(request.host_identity),
        .status_hub = request.status_hub ? std::move(request.status_hub) : telemetry::new_status_hub(),
        .startup = std::move(request.cancellation),
        .clock = std::move(request.clock),
    };
    auto starting = mesh::run_mesh_engine(std::move(start));
    co_return co_await std::move(starting);
}

PairingRelayStart mesh_pairing_relay_start() {
    // The lambda captures nothing and takes the request by value, so the coroutine frame holds all
    // it needs across its waits.
    return [](PairingRelayRequest request) -> rt::Task<std::expected<std::unique_ptr<PairingRelay>, ServiceError>> {
        // Decoded before the request is moved away below; a malformed identity is refused before
        // an engine is started.
        auto host = relay::crypto::decode_identity_key_bytes(request.host_identity);
        if (!host) co_return std::unexpected(ServiceError{ServiceError::Config{"pairing host identity is invalid"}});
        auto starting = run_mesh_engine_for_pairing(std::move(request));
        auto running = co_await std::move(starting);
        if (!running) co_return std::unexpected(std::move(running.error()));
        // The engine is already running here and no relay object owns it yet, so it is stopped
        // before the error goes back.
        if (!running->inbox.data) {
            auto stopping = mesh::shutdown_mesh_engine(std::move(running->engine));
            co_await std::move(stopping);
            co_return std::unexpected(ServiceError{ServiceError::State{"pairing relay client has no inbox"}});
        }
        co_return std::make_unique<MeshPairingRelay>(std::move(*running), *host);
    };
}

}  // namespace korvane::mesh_vpn::pairing::client
