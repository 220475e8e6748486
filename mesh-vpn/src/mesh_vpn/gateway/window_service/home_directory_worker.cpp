/*
 * Feeds the Home directory from the mesh engine. `home_directory_worker` makes a runner that
 * starts one worker per call; the worker runs two coroutines side by side, the directory itself
 * and a forwarder that moves the engine's frames onto the directory's two bounded lanes. A
 * directory frame carries an endpoint binding only when its delivery was authenticated and the
 * endpoint is found live. The directory's result becomes the worker's, so the forwarder must not
 * finish before the token fires.
 */
#include "mesh_vpn/gateway/window_service/home_directory_worker.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "mesh_vpn/mesh/home_payload_send.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"
#include "relay/crypto/identity_key.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::window_service {

namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
namespace directory = home_runtime::directory;
using service::attached::WorkerResult;
using service::attached::WorkerTask;

class EngineHomeClientRoutes final : public directory::HomeClientRoutes {
public:
    explicit EngineHomeClientRoutes(std::shared_ptr<mesh::MeshEngine> engine) : engine_(std::move(engine)) {}

    // Text that doesn't parse as a public key gives no route. The engine is asked on each call and
    // nothing is kept here, so a route isn't remembered from an earlier lookup.
    std::shared_ptr<const mesh::HomePeerRoute> route_to(std::string_view identity) const override {
        auto key = relay::crypto::parse_identity_public_key(identity);
        if (!key) return nullptr;
        return mesh::engine_home_peer_route(engine_, key->bytes());
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
};

// The binding refers to its record (and the record to the relay client)
// only weakly; the lane item holds both for as long as it lives.
struct HeldEndpoint {
    // Declared first so that it is destroyed last: the record it keeps is still there while
    // `binding`, which refers to it weakly, goes away.
    service::home::LiveHomeEndpoint live;
    authz::HomeEndpointBinding binding;
};

// Moves the engine's frames onto the directory's lanes until the worker's
// token fires. Once the Home directory queue ends, the directory lane is
// closed (the directory then ends with its error) and the forwarding only
// waits for the token; a closed file-transfer queue closes that lane alone.
rt::Task<void> forward_to_lanes(std::shared_ptr<mesh::MeshEngine> engine, mesh::SessionChannels channels,
                                rt::mpsc::Sender<directory::DirectoryLaneMessage> lane,
                                rt::mpsc::Sender<directory::HostAddressedTransferFrame> transfers,
                                rt::CancellationToken token) {
    // Held in an optional so that the lane can be closed by dropping its one sender while the loop
    // runs on.
    std::optional<rt::mpsc::Sender<directory::DirectoryLaneMessage>> open_lane(std::move(lane));
    std::optional<rt::mpsc::Sender<directory::HostAddressedTransferFrame>> open_transfers(std::move(transfers));
    while (open_lane) {
        std::optional<mesh::EngineMessage> frame;
        std::optional<mesh::FileTransferFrame> transfer;
        bool frames_ended = false;
        // An ended transfer queue would complete its `receive` at once with nothing on each pass,
        // so after its end only the token and the directory queue are waited on.
        if (open_transfers) {
            auto woke = co_await rt::select(token.cancelled(), channels.home_directory.receive(),
                                            channels.file_transfer.receive());
            if (woke.index() == 0) co_return;
            if (woke.index() == 1) {
                frame = std::move(std::get<1>(woke));
                frames_ended = !frame;
            } else {
                transfer = std::move(std::get<2>(woke));
                if (!transfer) open_transfers.reset();
            }
        } else {
            auto woke = co_await rt::select(token.cancelled(), channels.home_directory.receive());
            if (woke.index() == 0) co_return;
            frame = std::move(std::get<1>(woke));
            frames_ended = !frame;
        }
        if (frames_ended) {
            open_lane.reset();
        } else if (frame) {
            // Waits while the lane is full, so a slow directory holds up the forwarding instead of
            // losing frames here. A failed send means the directory's receiver is gone.
            auto sent = co_await open_lane->send(directory_lane_message(*engine, std::move(*frame)));
            if (!sent) open_lane.reset();
        } else if (transfer) {
            auto sent = co_await open_transfers->send(directory::HostAddressedTransferFrame{
                .sender = transfer->sender.str(), .frame = std::move(transfer->payload)});
            if (!sent) open_transfers.reset();
        }
    }
    // Returning here would win the select in `run_directory_worker` and report success, hiding the
    // error the directory is about to end with.
    co_await token.cancelled();
}

WorkerTask run_directory_worker(service::attached::HomeBudgetGuard guard, rt::CancellationToken token,
                                home_runtime::HomeDeviceRegistryPtr registry,
                                std::shared_ptr<telemetry::StatusHub> hub) {
    auto [lane_tx, lane_rx] = rt::mpsc::channel<directory::DirectoryLaneMessage>(kDirectoryLaneCapacity);
    auto [transfer_tx, transfer_rx] = rt::mpsc::channel<directory::HostAddressedTransferFrame>(kDirectoryLaneCapacity);
    directory::HomeDirectoryContext context{
        .hub = std::move(hub),
        .registry = std::move(registry),
        .admission = guard.host_admission,
        .sender = directory::authorized_directory_sender(engine_home_client_routes(guard.engine)),
    };
    rt::Task<std::expected<void, errors::ServiceError>> running =
        directory::run_home_directory(token, std::move(context), std::move(lane_rx), std::move(transfer_rx));
    rt::Task<void> forwarding =
        forward_to_lanes(guard.engine, std::move(guard.channels), std::move(lane_tx), std::move(transfer_tx), token);
    // The directory comes first: when the token fires it wins with success.
    auto woke = co_await rt::select(std::move(running), std::move(forwarding));
    if (woke.index() == 0) co_return std::move(std::get<0>(woke));
    // The forwarder returns only after the token has fired, so its win is an ordinary stop and
    // counts as success.
    co_return WorkerResult{};
}

}  // namespace

std::shared_ptr<const directory::HomeClientRoutes> engine_home_client_routes(std::shared_ptr<mesh::MeshEngine> engine) {
    return std::make_shared<EngineHomeClientRoutes>(std::move(engine));
}

directory::DirectoryLaneMessage directory_lane_message(const mesh::MeshEngine& engine, mesh::EngineMessage message) {
    directory::DirectoryLaneMessage item{
        .sender = message.sender.str(), .frame = std::move(message.payload), .endpoint = nullptr};
    // The frame is still passed on, but with a null endpoint; the same happens when the sender's
    // session has no live endpoint.
    if (!message.delivery.authenticated) return item;
    auto live = service::home::resolve_live_home_endpoint(engine, item.sender, message.delivery.session);
    if (!live) return item;
    // Copied before `*live` is moved from below: the braces evaluate left to right, so
    // `live->record` would be read after the move.
    const std::shared_ptr<const home_runtime::HomeEndpointRecord> record = live->record;
    auto held = std::make_shared<HeldEndpoint>(
        HeldEndpoint{std::move(*live), authz::HomeEndpointBinding{record->binding(), record->live(),
                                                                  std::weak_ptr<const authz::HomePeerLink>(record)}});
    // Shares ownership of the whole `HeldEndpoint` while pointing at its `binding`, so what the
    // binding refers to weakly lives as long as the item keeps this pointer.
    item.endpoint = std::shared_ptr<const authz::HomeEndpointBinding>(held, &held->binding);
    return item;
}

service::attached::HomeDirectoryRun home_directory_worker(home_runtime::HomeDeviceRegistryPtr registry,
                                                          std::shared_ptr<telemetry::StatusHub> hub) {
    // Both pointers are copied into each worker, not moved, so the runner can be called again.
    return [registry = std::move(registry), hub = std::move(hub)](service::attached::HomeBudgetGuard guard,
                                                                  rt::CancellationToken token) -> WorkerTask {
        return run_directory_worker(std::move(guard), std::move(token), registry, hub);
    };
}

}  // namespace korvane::mesh_vpn::gateway::window_service
