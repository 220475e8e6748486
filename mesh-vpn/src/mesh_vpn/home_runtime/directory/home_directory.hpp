// The Home directory on the Home host: one long-lived task that tells every
// admitted client which other devices of the Home it can share files with.
// Whenever the device registry, the leases or the host's file-sharing
// setting change it rebuilds the member list and sends each client that
// reads directories a "RLHD" frame of its own, but only when what that
// client should see has changed (a quiet Home costs no traffic). It answers
// the introduction requests clients send on their Home session (a hidden
// client asks to be listed to one device) and refuses file-transfer frames
// addressed to the host itself.
//
// Frames go out under the recipient's current Home authorization, all sends
// of one pass concurrently, each bounded by 5 s; the task takes no new
// event until every send of a pass has ended, so passes never overlap.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/home_runtime/directory/directory_tables.hpp"
#include "mesh_vpn/home_runtime/introduction_links.hpp"
#include "mesh_vpn/mesh/home_payload_send.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {

using vpn_messages::HomeDirectoryMember;
using vpn_messages::HomeSharingState;

inline constexpr std::chrono::milliseconds kDirectorySendBound{5'000};

// One Home directory frame a client sent on its Home session.
struct DirectoryLaneMessage {
    std::string sender;  // identity text
    vpn_messages::Bytes frame;
    // The live session it arrived on; none when the session code had none.
    std::shared_ptr<const admission::home_authorization::HomeEndpointBinding> endpoint;
};

// A file-transfer frame a client addressed to the Home host itself.
struct HostAddressedTransferFrame {
    std::string sender;
    vpn_messages::Bytes frame;
};

// A client with a current Home admission, as one pass collected it.
struct DirectoryClient {
    std::shared_ptr<const std::string> identity;
    std::shared_ptr<const DirectorySession> session;
    admission::home_authorization::HomeAuthorization authorization;
    // Null for a lease made without admission data (no directory capability).
    std::shared_ptr<admission::home_admission::HomeAdmissionRecord> record;
    bool by_password = false;
    bool hidden = false;
    // Its entry when it is a registry member (paired, allowed, with a
    // device record), hidden or not.
    std::optional<HomeDirectoryMember> listing;

    bool reads_directories() const { return (session->capabilities & kIntroductionCapability) != 0; }
    // Listed to the others.
    bool listed() const { return listing.has_value() && !hidden; }
};

// The clients whose admission is current at `now` (admission-clock
// milliseconds) and whose lease has a live sharing record, in table order,
// read under the table's read lock; listings are not filled in.
std::vector<DirectoryClient> collect_directory_clients(const admission::AdmissionContext& admission, std::uint64_t now);

// The registry's two lists, copied under its read lock.
struct RegistryView {
    IdentityList allowed;  // sorted
    DeviceRecordList devices;
};
RegistryView read_registry_view(const HomeDeviceRegistry& registry);

// Whether a client is a registry member: paired (not admitted by password)
// and on the allowed list.
bool is_registry_member(const RegistryView& registry, std::string_view identity, bool by_password);

// Fills in each client's listing and returns the listed ones, sorted by
// identity. The role says whether the member reads directories.
std::vector<HomeDirectoryMember> build_directory_snapshot(std::vector<DirectoryClient>& clients,
                                                          const RegistryView& registry);

// What the last frame told one recipient.
struct LastSentEntry {
    DirectorySessionId authorization{};
    std::uint64_t generation = 0;
    HomeSharingState sharing = HomeSharingState::Available;
};

struct PendingDirectorySend {
    vpn_messages::Bytes frame;
    DirectoryClient recipient;
    HomeSharingState sharing = HomeSharingState::Available;
    std::uint64_t revision = 0;  // 0: an introduction result
};

// The directory task's own state; never shared.
struct DirectoryState {
    std::optional<std::vector<HomeDirectoryMember>> last_snapshot;
    IntroductionLinks introductions;
    // The index of listed members, the announced recipients and the revision.
    DirectoryIndexState tables;
    std::unordered_map<std::string, LastSentEntry> last_sent;
    std::vector<PendingDirectorySend> pending;
    std::uint64_t generation = 0;
};

// The frame for `recipient`: with `sharing` Available the snapshot's
// members except the recipient and `excluded`, then the hidden clients
// introduced to it (found in `clients`); otherwise no members.
std::expected<vpn_messages::Bytes, vpn_messages::HomeDirectoryError> build_client_directory_frame(
    flatbuffers::FlatBufferBuilder& builder, const DirectoryClient& recipient,
    const std::vector<HomeDirectoryMember>& snapshot, const std::vector<DirectoryClient>& clients,
    const IntroductionLinks& introductions, HomeSharingState sharing, std::uint64_t revision,
    const std::set<std::string>& excluded);

// How directory frames leave: to one recipient under its current
// authorization.
class DirectorySender {
public:
    virtual ~DirectorySender() = default;
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> send(const DirectoryClient& recipient,
                                                                                    vpn_messages::Bytes frame) = 0;
};

// The relay link to each client, as the Home host's relay client keeps it.
class HomeClientRoutes {
public:
    virtual ~HomeClientRoutes() = default;
    // None when the client has no link.
    virtual std::shared_ptr<const mesh::HomePeerRoute> route_to(std::string_view identity) const = 0;
};

// Sends over `routes` while a flow permit of the recipient's authorization
// is held.
std::shared_ptr<DirectorySender> authorized_directory_sender(std::shared_ptr<const HomeClientRoutes> routes);

struct HomeDirectoryContext {
    std::shared_ptr<telemetry::StatusHub> hub;
    HomeDeviceRegistryPtr registry;
    admission::AdmissionContextPtr admission;
    std::shared_ptr<DirectorySender> sender;
};

// The directory's passes and answers; `run_home_directory` drives it.
class HomeDirectory {
public:
    explicit HomeDirectory(HomeDirectoryContext context);

    // Rebuilds the member list, queues the frames the change calls for and
    // sends everything queued, waiting for every send.
    platform::runtime::Task<void> rebuild_and_send();
    // Answers an introduction request, then rebuilds and sends when an
    // answer was queued or the introduction was granted.
    platform::runtime::Task<void> answer_introduction(DirectoryLaneMessage message);
    // Logs and counts a refused host-addressed file-transfer frame.
    void refuse_transfer_frame(const HostAddressedTransferFrame& frame);

    const DirectoryState& state() const { return state_; }
    std::uint64_t revision() const { return state_.tables.directory_revision; }

private:
    std::optional<vpn_messages::IntroductionRefusal> decide_introduction(const DirectoryClient& sender,
                                                                         const std::string& target,
                                                                         const RegistryView& registry);

    HomeDirectoryContext context_;
    DirectoryState state_;
    flatbuffers::FlatBufferBuilder builder_;
};

// Sends every pending frame concurrently and waits for all; after each send
// ends, whatever its outcome, the recipient's delivered directory revision
// is raised to the frame's revision.
platform::runtime::Task<void> send_directory_frames(std::shared_ptr<DirectorySender> sender,
                                                    std::shared_ptr<platform::runtime::Clock> clock,
                                                    std::vector<PendingDirectorySend> pending);

// The task. Ends with success when `shutdown` fires, or with the service
// state error "Home directory <name> channel closed" for the device
// registry, lease change, file sharing setting or directory lane channels.
// A closed transfer lane is only no longer waited on.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_directory(
    platform::runtime::CancellationToken shutdown, HomeDirectoryContext context,
    platform::runtime::mpsc::Receiver<DirectoryLaneMessage> directory_lane,
    platform::runtime::mpsc::Receiver<HostAddressedTransferFrame> transfer_lane);

}  // namespace korvane::mesh_vpn::home_runtime::directory
