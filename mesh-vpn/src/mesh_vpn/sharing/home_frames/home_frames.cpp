/*
 * Filters frames from the Home host and carries the accepted ones into the link's state, the mesh
 * and the sharing side. A frame passes the sender, authentication and session checks before its
 * payload is decoded, then goes on as an introduction answer or a directory. For a directory, the
 * stored state is updated first and yields the difference from the previous one, which decides the
 * order in which peers, access and sessions are changed. The newest accepted revision, kept in the
 * link, is what makes older snapshots stale.
 */
#include "mesh_vpn/sharing/home_frames/home_frames.hpp"

#include <algorithm>
#include <set>

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::sharing::home_frames {

namespace {

using errors::ServiceError;
using platform::logging::field;

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// Reduces the result to one code, the refusal's number or the accepted value, and settles the
// pending request with it. If that yields a value, the transfer it names is refused for the link's
// current session generation.
void answer_introduction(LinkContext& link, const vpn_messages::HomeIntroductionResult& result) {
    // The reader gives a granted introduction no refusal.
    const std::uint8_t answer = result.refusal ? static_cast<std::uint8_t>(*result.refusal) : kIntroductionAccepted;
    const auto refused = resolve_introduction(link.introductions, result.request_id, answer);
    if (refused) link.sharing->refuse_transfer(link.session_generation, *refused, kNoIntroductionReason);
}

}  // namespace

// The hub is optional: without one the frame is still logged but not counted.
void drop_home_frame(LinkContext& link, std::string_view reason) {
    if (link.hub) telemetry::count_dropped_packet(*link.hub);
    KLOG_DEBUG(link::kLinkLogTarget, "Home directory frame dropped", field("reason", std::string(reason)));
}

void handle_home_frame(LinkContext& link, mesh::EngineMessage frame) {
    if (frame.sender != link.host_identity) {
        drop_home_frame(link, kNotFromHost);
        return;
    }
    if (!frame.delivery.authenticated) {
        drop_home_frame(link, kNoEndpoint);
        return;
    }
    // The sender is known to be the host by now, so this asks whether the session named by the
    // frame is still the host's live one.
    if (!link.mesh->check_live_home_session(frame.sender, frame.delivery.session)) {
        drop_home_frame(link, kEndedSession);
        return;
    }
    auto read = vpn_messages::decode_home_directory_for_client(frame.payload, link.local_identity, link.host_identity);
    if (!read) {
        // Counted here and not through `drop_home_frame`, because an unreadable frame from the
        // authenticated host is logged as a warning, not at debug level.
        if (link.hub) telemetry::count_dropped_packet(*link.hub);
        KLOG_WARN(link::kLinkLogTarget, "Home directory frame rejected",
                  field("error", static_cast<unsigned>(read.error())));
        return;
    }
    if (const auto* answer = std::get_if<vpn_messages::HomeIntroductionResult>(&*read)) {
        answer_introduction(link, *answer);
        return;
    }
    // `std::get` throws for an alternative it does not hold, so a further message kind would need
    // its own branch above.
    apply_directory_frame(link, std::get<vpn_messages::HomeDirectory>(*read));
}

std::optional<AcceptedDirectory> apply_directory_snapshot(DirectoryState& state,
                                                          const vpn_messages::HomeDirectory& snapshot) {
    // Equal counts as stale and gaps are allowed: after revision 7, both 5 and 7 are refused while
    // 8 or 12 is accepted.
    if (snapshot.revision <= state.newest_generation) return std::nullopt;
    state.newest_generation = snapshot.revision;
    auto directory = std::make_shared<SharingDirectory>();
    directory->state = static_cast<std::uint8_t>(snapshot.sharing);
    for (const auto& member : snapshot.members) {
        // If an identity is listed twice, its last entry wins in both maps, which keeps them in
        // agreement.
        directory->members.insert_or_assign(member.identity, DirectoryMember{member.display_name, false});
        directory->display_names.insert_or_assign(member.identity, member.display_name);
    }
    AcceptedDirectory accepted;
    // Compares with the old directory, so it must run before `current` is replaced. With A, B and
    // C before and A, C and D now, `departed` holds just B; the newcomer D is not reported.
    if (state.current) {
        for (const auto& [identity, member] : state.current->members)
            if (!directory->members.contains(identity)) accepted.departed.push_back(identity);
        std::sort(accepted.departed.begin(), accepted.departed.end());
    }
    accepted.peer_set_reason = directory->state == 1 ? kSharingSwitchedOff : kMembersChanged;
    state.current = directory;
    accepted.directory = std::move(directory);
    return accepted;
}

void apply_directory_frame(LinkContext& link, const vpn_messages::HomeDirectory& snapshot) {
    auto accepted = apply_directory_snapshot(link.directory, snapshot);
    if (!accepted) {
        // A replayed or reordered snapshot: counted, nothing else changes.
        if (link.hub) telemetry::count_dropped_packet(*link.hub);
        return;
    }
    // The release store lets a thread that reads the new generation with an acquire load also see
    // what was written before it.
    link.directory_generation->store(link.directory.newest_generation, std::memory_order_release);
    auto members = std::make_shared<TransferPeerSet>();
    for (const auto& [identity, member] : accepted->directory->members)
        members->insert(identity);
    // The order depends on the change. With nobody gone, access is widened before the engine
    // learns of new peers; with someone gone, the engine's peers shrink before access does.
    if (accepted->departed.empty()) {
        update_member_access(*link.mesh, *accepted->directory);
        link.sharing->update_engine_peers(link.session_generation, std::move(members), kMembersChanged);
    } else {
        link.sharing->update_engine_peers(link.session_generation, std::move(members), accepted->peer_set_reason);
        update_member_access(*link.mesh, *accepted->directory);
        for (const auto& departed : accepted->departed) {
            // A session that cannot be dropped is logged and the loop goes on, so one failure does
            // not keep the other departed members' sessions open.
            auto dropped = link.mesh->invalidate_peer_session(departed);
            if (!dropped)
                KLOG_WARN(link::kLinkLogTarget, "peer session of a departed Home member could not be dropped",
                          field("error", dropped.error()));
        }
    }
    // Comes last because it moves the directory pointer that the steps above still read.
    link.sharing->set_directory(link.session_generation, std::move(accepted->directory));
}

// A failure ends in the log and is not returned, so the caller carries on with the rest of the
// directory update.
void update_member_access(SharingMesh& mesh, const SharingDirectory& directory) {
    auto installed = set_member_access(mesh, directory);
    if (!installed)
        KLOG_ERROR(link::kLinkLogTarget, "Home member access could not be updated",
                   field("error", errors::to_string(installed.error())));
}

// Builds the whole set anew each time, so a departed member loses access by not being listed. With
// members A and B and lane identity L, the set is A, B and L.
std::expected<void, ServiceError> set_member_access(SharingMesh& mesh, const SharingDirectory& directory) {
    auto lanes = mesh.sharing_lane_identity();
    // Checked before the set is built, so unbound lanes leave the access installed earlier in
    // place.
    if (!lanes) return state_error("Home sharing lanes are not bound to the gateway");
    auto access = std::make_shared<std::set<std::string>>();
    access->insert(std::move(*lanes));
    for (const auto& [identity, member] : directory.members)
        access->insert(identity);
    if (!mesh.set_identity_member_access(std::move(access)))
        return state_error("VPN identity is not registered with the network engine");
    return {};
}

}  // namespace korvane::mesh_vpn::sharing::home_frames
