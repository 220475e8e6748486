// The Home frames a sharing link receives from its Home host: directory
// snapshots (who belongs to the Home) and answers to introduction requests.
// A frame counts only when it comes from the host, over the live
// authenticated peer session it names, and reads as a frame for this
// device; anything else (another sender, an unauthenticated or ended path,
// a frame the reader rejects, one listing this device or the host, a
// snapshot not newer than the last accepted one) is dropped and counted as
// a dropped packet on the status hub, changing nothing.
//
// A newer directory is applied in a fixed order: the engine's peer set and
// the members' access set follow it first, and only then do departed
// members lose their peer sessions, so no path still admits a member whose
// session was just dropped.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/sharing/link_context/link_context.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"

namespace korvane::mesh_vpn::sharing::home_frames {

using link::DirectoryState;
using link::LinkContext;
using link::SharingMesh;

// Peer-set reasons the engine is told with a new directory.
inline constexpr std::uint8_t kMembersChanged = 2;
inline constexpr std::uint8_t kSharingSwitchedOff = 3;

inline constexpr std::string_view kNotFromHost = "sender is not the Home host";
inline constexpr std::string_view kNoEndpoint = "frame lacks an authenticated endpoint";
inline constexpr std::string_view kEndedSession = "frame arrived on an ended Home session";

// A snapshot newer than the last: the members that left (sorted, none on
// the first snapshot), the peer-set reason and the new directory.
struct AcceptedDirectory {
    std::vector<std::string> departed;
    std::uint8_t peer_set_reason = kMembersChanged;
    std::shared_ptr<const SharingDirectory> directory;
};

// Checks and dispatches one frame (its delivery record goes with it).
void handle_home_frame(LinkContext& link, mesh::EngineMessage frame);
// Counts the frame as dropped on the status hub and logs `reason` at DEBUG.
void drop_home_frame(LinkContext& link, std::string_view reason);
// Accepts a newer directory and applies it; a stale one is dropped.
void apply_directory_frame(LinkContext& link, const vpn_messages::HomeDirectory& snapshot);
// None when `snapshot` is not newer than the newest accepted generation;
// otherwise the state holds the new directory.
std::optional<AcceptedDirectory> apply_directory_snapshot(DirectoryState& state,
                                                          const vpn_messages::HomeDirectory& snapshot);
// `set_member_access`, its failure logged at ERROR.
void update_member_access(SharingMesh& mesh, const SharingDirectory& directory);
// The members and the sharing lanes' identity as the access set of this
// device's identity: State "Home sharing lanes are not bound to the
// gateway" or "VPN identity is not registered with the network engine".
std::expected<void, errors::ServiceError> set_member_access(SharingMesh& mesh, const SharingDirectory& directory);

}  // namespace korvane::mesh_vpn::sharing::home_frames
