// What the sharing link of a Home session asks of that session's relay side:
// the engine it starts for the session's file-transfer frames
// (`LinkEngine`), and the mesh handle's few operations (`SharingMesh`):
// the live-session check of a received Home frame, the members' access
// set, dropping a departed member's peer session and the circuit-only send
// of an introduction request. `mesh_sharing.hpp` gives both over a running
// mesh engine; the link's tests script them.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/events/prepared_peer_session.hpp"
#include "corvat/file_transfer/context/transfer_observer.hpp"
#include "corvat/file_transfer/io/file_transfer_error.hpp"
#include "corvat/file_transfer/window/window_engine.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/sharing/session/sharing_engine.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::sharing::link {

// The log target of everything the sharing link does.
inline constexpr std::string_view kLinkLogTarget = "mesh_vpn::sharing::link";

using errors::ServiceError;
using FileTransferTimings = corvat::file_transfer::window::FileTransferTimings;
using FileTransferError = corvat::file_transfer::io::FileTransferError;
using TransferObserver = corvat::file_transfer::context::FileTransferObserver;
using HomeEndpoint = corvat::events::PreparedPeerSession;

// The session's file-transfer engine as the link drives it: the sharing
// session's operations, and its stop.
class LinkEngine : public SharingEngine {
public:
    // Ends every transfer with `code`; only the first call counts.
    virtual void stop(std::uint8_t code) = 0;
    // Completes when the engine's task has ended: the join failure's text
    // when it panicked or was cancelled.
    virtual platform::runtime::Task<std::expected<void, std::string>> join() = 0;
};

class SharingMesh {
public:
    virtual ~SharingMesh() = default;

    // This device's VPN identity text.
    virtual const std::string& local_identity() const = 0;
    // The mesh's token: fired when the mesh stops.
    virtual platform::runtime::CancellationToken cancellation() const = 0;
    // The identity the Home sharing lanes are bound with; none while the
    // lanes are not bound to the gateway.
    virtual std::optional<std::string> sharing_lane_identity() const = 0;

    // Starts the session's engine on `frames`, reporting to `observer`,
    // with the peer set empty until the first directory.
    virtual std::expected<std::shared_ptr<LinkEngine>, FileTransferError> start_engine(
        platform::runtime::mpsc::Receiver<mesh::FileTransferFrame> frames, std::shared_ptr<TransferObserver> observer,
        FileTransferTimings timings) = 0;

    // Success when `endpoint` is still the live authenticated peer session
    // with `peer` and the mesh is not stopping (nothing is sent).
    virtual std::expected<void, ServiceError> check_live_home_session(std::string_view peer,
                                                                      const HomeEndpoint& endpoint) = 0;
    // Installs `members` as the access set of this device's registered
    // identity: false when it is not registered.
    virtual bool set_identity_member_access(std::shared_ptr<const std::set<std::string>> members) = 0;
    // Drops the peer session between this device and `peer`.
    virtual std::expected<void, std::string> invalidate_peer_session(std::string_view peer) = 0;
    // Sends `payload` to `peer` over relay circuits only, racing the
    // mesh's token (State "VPN send cancelled" when it fires first).
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_circuit_only(
        std::string peer, std::vector<std::uint8_t> payload) = 0;
};

}  // namespace korvane::mesh_vpn::sharing::link
