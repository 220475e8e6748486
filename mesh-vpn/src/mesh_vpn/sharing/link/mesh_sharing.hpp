// The sharing link's `SharingMesh` over the running mesh engine of a Home
// session: the session's file-transfer engine sends each frame as a
// payload of this device's peer session with the member (the relay
// client's direct send) and receives the frames the engine's inbox sorted
// out for it; the live-session check, the member access set, the drop of a
// peer session and the circuit-only send are the engine's own.
//
// The attached VPN service builds one per Home client session whose
// window gave it a sharing state:
//
//     auto channels = mesh::take_session_channels(inbox, host_identity);
//     SharingLinkInputs inputs{
//         .host_identity = host_identity,
//         .sharing = sharing_state,
//         .mesh = mesh_sharing_handle(engine, {host_identity, lanes_bound}),
//         .home_frames = std::move(channels->home_directory),
//         .transfer_frames = std::move(channels->file_transfer), ...};
//     tasks.spawn(sharing_link_task(std::move(inputs)));
//
// and, when its runner ends, `sharing_link_record_end` with the outcome
// before it cancels the link's token.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <string>

#include "corvat/file_transfer/lanes/transfer_lanes.hpp"
#include "mesh_vpn/sharing/link_context/sharing_mesh.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::sharing::link {

// How the Home sharing lanes of the session are bound: the identity they
// hold and whether they are bound to the gateway.
struct SharingLaneBinding {
    std::string identity;
    bool bound_to_gateway = false;
};

// The engine runs on the calling runtime, timed by `clock` (the system
// clock when none is given).
std::shared_ptr<SharingMesh> mesh_sharing_handle(std::shared_ptr<mesh::MeshEngine> engine, SharingLaneBinding lanes,
                                                 std::shared_ptr<platform::runtime::Clock> clock = nullptr);

// The relay client's engine as the link drives it; `frames` reach it
// through a forwarding task that ends with it.
std::expected<std::shared_ptr<LinkEngine>, FileTransferError> start_relay_link_engine(
    corvat::file_transfer::lanes::LaneSend send, std::string label,
    platform::runtime::mpsc::Receiver<mesh::FileTransferFrame> frames, std::shared_ptr<TransferObserver> observer,
    FileTransferTimings timings, std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::mesh_vpn::sharing::link
