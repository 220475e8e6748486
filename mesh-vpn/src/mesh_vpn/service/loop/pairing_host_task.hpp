// The pairing host task: one per pairing frame ("RLPA") that the service
// loop hands to admission lane 0 on a Home host. It runs the pairing host's
// step for the frame, checks that the device's authenticated session is
// still live, and sends the answer back over relay circuits. A refused
// frame was written to the activity log by the pairing host itself; a
// session that ended meanwhile and an answer that could not be sent are
// written here.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"
#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::loop {

inline constexpr std::string_view kSessionEndedBeforeAnswerText = "secure session ended before the answer";

// What every pairing host task shares: the Home runtime's pairing host, its
// relay side, the activity log and the circuit-only send of the answer
// (`classic::mesh_reply_send` over the engine in the service).
struct PairingHostShared {
    std::shared_ptr<pairing::host::PairingHost> host;
    std::shared_ptr<pairing::host::PairingSessionLink> link;
    std::shared_ptr<pairing::activity_log::PairingActivityLog> activity;
    classic::ClassicReplySend send;
};

// The task body for one frame (the message carries the frame, its sender
// and the session it came over).
platform::runtime::Task<void> run_pairing_host_task(PairingHostShared shared, mesh::EngineMessage message);

// The loop's `PairingHostTask` over `shared`.
PairingHostTask pairing_host_task(PairingHostShared shared);

}  // namespace korvane::mesh_vpn::service::loop
