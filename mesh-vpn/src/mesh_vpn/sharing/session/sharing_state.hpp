// The meeting point of the window's Files tab and the sharing link of the
// current Home session. The window reads the published `SharingView` every
// frame and starts user actions here; the link feeds in the engine's
// events, the Home directory and the Home host's answers, each tagged with
// the generation `attach_session` gave its session, so that events of an
// ended session change nothing and publish nothing.
//
// One mutex guards the session and the tables. Every operation that
// changes what the window shows publishes a new view while holding it and
// calls `on_change` after releasing it. The visibility setting lives in a
// watch channel of its own, read before the mutex is taken.
//
// The rows of ended transfers (`ended_rows`, `history`) and the ordering
// keys of `known_transfers` are kept by the window's transfer-table
// maintenance, which the state calls through `TransferTableKeeper`.
#pragma once

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/sharing/send_result.hpp"
#include "mesh_vpn/sharing/session/sharing_engine.hpp"
#include "mesh_vpn/sharing/session/sharing_types.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/watch.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::sharing {

inline constexpr std::uint8_t kVisible = 0;
inline constexpr std::uint8_t kHidden = 1;
// The end reason of a session replaced by a newer one.
inline constexpr std::uint8_t kReplacedSessionReason = 15;

// What a hidden sender asks its link: introduce `recipient` to the Home
// host for `transfer`.
struct IntroductionAsk {
    std::string recipient;
    TransferId transfer{};
};

struct DownloadInProgress {
    std::filesystem::path partial;
    std::filesystem::path folder;
};

struct SharingSession {
    std::vector<Transfer> transfers;
    std::shared_ptr<SharingEngine> engine;
    platform::runtime::mpsc::UnboundedSender<IntroductionAsk> link_sender;
    std::map<TransferId, DownloadInProgress> downloads_in_progress;
    std::map<TransferId, std::filesystem::path> finished_downloads;
    std::map<TransferId, std::uint8_t> refusals;
    std::uint64_t generation = 0;
    std::shared_ptr<const SharingDirectory> directory;
    std::uint8_t may_share = 0;
};

struct KnownTransfer {
    std::string peer;
    std::string file_name;
    std::int64_t order = -1;
    std::uint64_t size = 0;
};

// Everything the state's mutex guards.
struct SharingTables {
    std::optional<SharingSession> session;
    std::map<TransferId, KnownTransfer> known_transfers;
    std::map<TransferId, TransferRow> ended_rows;
    std::vector<TransferId> history;
    std::shared_ptr<const SharingView> view;
    std::uint64_t generation_counter = 0;
    std::uint64_t view_version = 0;
    std::uint8_t idle_status = 0;
};

// The window's upkeep of the transfer table, called under the mutex.
class TransferTableKeeper {
public:
    virtual ~TransferTableKeeper() = default;
    // A live transfer of the engine's snapshot: update (or add) its record.
    virtual void keep_live(SharingTables& tables, SharingSession& session, const Transfer& transfer) = 0;
    // An ended transfer: record its end once, adding to `cleanup` the
    // partial files that must go.
    virtual void record_end(SharingTables& tables, SharingSession& session, const Transfer& transfer,
                            std::uint8_t override_code, std::vector<std::filesystem::path>& cleanup) = 0;
    // The session is over: end its transfers with `reason` (the unfinished
    // partial files are collected by the state itself).
    virtual void end_session(SharingTables& tables, SharingSession& session, std::uint8_t reason) = 0;
};

struct SessionEnd {
    // Partial files of downloads that did not finish: the caller removes
    // each with `remove_unfinished_download`.
    std::vector<std::filesystem::path> unfinished_partials;
};

// With the state's mutex held: ends `session` with `reason` through
// `keeper` (when there is one) and collects the partial files of its
// downloads that did not finish.
SessionEnd sharing_session_end(SharingTables& tables, SharingSession& session, std::uint8_t reason,
                               TransferTableKeeper* keeper);

struct SaveJob {
    std::filesystem::path partial;
    std::filesystem::path folder;
    std::string offered_name;
    TransferId transfer{};
};

// Locates (and creates) the downloads folder: the override when set, else
// the user's; nothing when it is unavailable.
using DownloadsFolderLocator =
    std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>& override_path)>;

struct SharingStateInputs {
    std::optional<std::filesystem::path> downloads_override;
    DownloadsFolderLocator downloads_dir;
    std::uint8_t visibility = kVisible;
    std::function<void()> on_change;
    std::shared_ptr<TransferTableKeeper> keeper;
};

class SharingState {
public:
    // Use `new_sharing_state`.
    explicit SharingState(SharingStateInputs inputs);

    std::uint64_t attach_session(std::shared_ptr<SharingEngine> engine,
                                 platform::runtime::mpsc::UnboundedSender<IntroductionAsk> link_sender,
                                 std::uint8_t may_share);
    std::optional<SessionEnd> detach_session(std::uint64_t generation, std::uint8_t reason);
    void set_directory(std::uint64_t generation, std::shared_ptr<const SharingDirectory> directory);
    void update_engine_peers(std::uint64_t generation, std::shared_ptr<const TransferPeerSet> peers,
                             std::uint8_t reason);
    std::vector<std::filesystem::path> resync_transfers(std::uint64_t generation);
    void refuse_transfer(std::uint64_t generation, const TransferId& transfer, std::uint8_t reason);
    std::optional<SaveJob> prepare_save(std::uint64_t generation, const TransferId& transfer);
    void commit_download(std::uint64_t generation, const TransferId& transfer,
                         std::expected<std::filesystem::path, errors::IoError> saved);

    std::expected<TransferId, SendResult> offer_file(const std::string& recipient, FileSource source);
    SendResult accept_offer(const TransferId& transfer);
    SendResult decline_offer(const TransferId& transfer, bool lack_of_space);
    SendResult cancel_transfer(const TransferId& transfer);
    // Forgets an ended transfer's row (the Files tab's Dismiss): removed
    // from the ended rows and their order, the view republished and
    // `on_change` called after the mutex is released. A live or unknown
    // transfer changes nothing.
    void dismiss_transfer(const TransferId& transfer);

    void set_visibility(std::uint8_t visibility);
    void reset_status();
    std::uint8_t current_visibility() const;
    platform::runtime::watch::Receiver<std::uint8_t> subscribe_visibility() const;

    // The published snapshot (never null).
    std::shared_ptr<const SharingView> view() const;
    // For callers that inspect the tables directly.
    std::pair<std::unique_lock<std::mutex>, SharingTables*> lock_sharing_state();

    // The downloads folder as the locator finds it.
    std::optional<std::filesystem::path> downloads_dir() const;

private:
    // With the mutex held: the session when it is current.
    SharingSession* current(std::uint64_t generation);
    // With the mutex held.
    void publish_view();
    // With the mutex held: the session checks of an action, 255 when it may go on.
    SendResult session_gate() const;
    void notify() const;
    SendResult decline_locked(const TransferId& transfer, bool lack_of_space);

    const std::optional<std::filesystem::path> downloads_override_;
    const DownloadsFolderLocator locate_downloads_;
    platform::runtime::watch::Sender<std::uint8_t> visibility_;
    const std::function<void()> on_change_;
    const std::shared_ptr<TransferTableKeeper> keeper_;
    mutable std::mutex mutex_;
    SharingTables tables_;
};

// Creates the window program's one state: an empty view, published once
// (with a call of `on_change`).
std::shared_ptr<SharingState> new_sharing_state(SharingStateInputs inputs);

// After a VPN service ended: its sharing link has detached its session, so
// the Files tab goes back from "ended" to its idle view (republished, with
// a call of `on_change`).
void sharing_state_refresh_service(SharingState& state);

// Removes the stale partial files in the downloads folder of `state` (see
// `clean_stale_downloads_in`). Blocking: run it on the blocking pool.
void clean_stale_downloads(const SharingState& state);

}  // namespace korvane::mesh_vpn::sharing
