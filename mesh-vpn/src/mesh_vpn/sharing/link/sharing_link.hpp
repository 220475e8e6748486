// The sharing link of one attached Home session on a Home client: the task
// between the device's `SharingState` (what the window shows and the user
// starts), the session's file-transfer engine and the Home host, which
// sends the Home directory and answers introduction requests.
//
// `sharing_link_task` starts the engine, attaches a sharing session and
// then serves, one branch at a time and always in this order: the Home
// session's cancellation, finished storage jobs, verified downloads, Home
// frames (`home_frames/`), engine changes, introduction requests
// (`introductions/`), visibility changes, finished introduction sends and
// introduction deadlines. It ends when the session's token fires or the
// visibility channel closes: introduction sends are aborted, running saves
// are completed and committed, the session is detached with the end code
// of `SharingLinkEnd` and, unless a newer session replaced it, its
// unfinished partial files are removed and the engine is stopped.
//
// Saving and removing files runs on the runtime's blocking pool, never on
// the link's task. The engine reaches the link only through its
// `TransferEventSink`, which never waits.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/sharing/link_context/sharing_mesh.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::sharing::link {

// End codes of a sharing session.
inline constexpr std::uint8_t kSessionEnded = 15;
inline constexpr std::uint8_t kDeviceNoLongerAllowed = 16;
// The stop code the engine is stopped with at the link's end.
inline constexpr std::uint8_t kEngineStopCode = 8;
inline constexpr std::size_t kVerifiedDownloadSlots = 4;
// Verified downloads kept beside a full channel: the engine holds at most
// this many transfers at once, each verified once.
inline constexpr std::size_t kVerifiedOverflowLimit = 64;

// The engine's ten timings: 30 s, 300 s, 30 s, 60 s, 2 s, 1 s, 20 s,
// 40 ms, 120 s and 250 ms.
FileTransferTimings sharing_engine_timings();

// How the Home session ended, written at most once by the session's
// runner; read by the link while it shuts down.
class SharingLinkEnd {
public:
    // False, keeping the first value, when one is already stored.
    bool store(std::uint8_t code);
    std::optional<std::uint8_t> load() const;

private:
    std::atomic<std::uint16_t> code_{0};
};

// Records the runner's outcome: 16 when it ended with the Home admission
// refusal of kind 3 (the Home host no longer allows this device), else 15.
// A second record keeps the first and logs at DEBUG.
void sharing_link_record_end(SharingLinkEnd& end, const std::expected<void, ServiceError>& outcome);
// The stored end code, 15 when none was stored.
std::uint8_t sharing_link_end_code(const SharingLinkEnd& end);

// What the engine tells the link: any change wakes the change notifier;
// a verified download is queued on the 4-place channel without waiting.
// When the channel is full the id is kept in a set of its own (bounded by
// `kVerifiedOverflowLimit`) that the link drains, so no verified download
// is lost; only a closed channel (or an overfull set) drops it, with a
// WARN.
class TransferEventSink final : public TransferObserver {
public:
    TransferEventSink(platform::runtime::Notify changes,
                      platform::runtime::mpsc::Sender<relay::api::TransferId> verified);

    void on_transfer_event();
    void on_download_verified(const relay::api::TransferId& transfer);
    void on_transfers_changed();

    // The engine's observer interface, onto the three above.
    void offer_arrived(const relay::api::TransferId& transfer,
                       const corvat::file_transfer::context::TransferEntry& entry) override;
    void download_verified(const relay::api::TransferId& transfer) override;
    void transfers_changed() override;

    // The verified downloads that did not fit the channel, oldest first by id.
    std::set<relay::api::TransferId> take_overflow();
    // Woken when an id goes into the overflow set.
    const platform::runtime::Notify& overflow_signal() const { return overflow_signal_; }

private:
    platform::runtime::Notify changes_;
    platform::runtime::mpsc::Sender<relay::api::TransferId> verified_;
    std::mutex overflow_mutex_;
    std::set<relay::api::TransferId> overflow_;
    platform::runtime::Notify overflow_signal_;
};

// What the Home session hands its link (moved into the task).
struct SharingLinkInputs {
    // The Home host's identity text.
    std::string host_identity;
    std::shared_ptr<SharingState> sharing;
    std::shared_ptr<SharingMesh> mesh;
    // Home directory frames for this device (see `route_home_frame`).
    platform::runtime::mpsc::Receiver<mesh::EngineMessage> home_frames;
    // File-transfer frames, handed to the engine unchanged.
    platform::runtime::mpsc::Receiver<mesh::FileTransferFrame> transfer_frames;
    // The newest Home directory generation the link accepted.
    std::shared_ptr<std::atomic<std::uint64_t>> directory_generation;
    std::shared_ptr<SharingLinkEnd> end;
    std::uint8_t may_share = 0;
    // The Home session's token: the link ends when it fires.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    // Introduction deadlines; the system clock when none is given.
    std::shared_ptr<platform::runtime::Clock> clock;
};

// Runs the link to its end; fails only when the engine refuses to start:
// Config "file transfer engine rejected: " and the engine error's name.
platform::runtime::Task<std::expected<void, ServiceError>> sharing_link_task(SharingLinkInputs inputs);

}  // namespace korvane::mesh_vpn::sharing::link
