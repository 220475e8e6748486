#include "mesh_vpn/sharing/session/sharing_state.hpp"

#include "mesh_vpn/sharing/session/introduction_requests.hpp"
#include "mesh_vpn/sharing/storage/download_storage.hpp"
#include "platform/logging/logger.hpp"

#include <algorithm>
#include <set>

namespace korvane::mesh_vpn::sharing {

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::sharing::session";
constexpr std::uint8_t kLackOfSpaceReason = 3;

// The status byte of a session, or the idle one without.
std::uint8_t status_of(const SharingTables& tables) {
    if (!tables.session) return tables.idle_status;
    const auto& session = *tables.session;
    if (session.may_share != 1) return 2;
    if (!session.directory) return 1;
    return static_cast<std::uint8_t>(kStatusAvailable - std::min<std::uint8_t>(session.directory->state, 2));
}

// The action result of the directory's state, 255 when sharing is available.
SendResult directory_gate(const SharingSession& session) {
    if (session.may_share != 1) return send_result::kNotAllowed;
    if (!session.directory) return send_result::kNotConnected;
    if (session.directory->state == 1) return send_result::kHomeUnavailable;
    if (session.directory->state >= 2) return send_result::kHomeSharingOff;
    return send_result::kDone;
}

void sort_rows(std::vector<TransferRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TransferRow& a, const TransferRow& b) { return a.order > b.order; });
}

}  // namespace

SharingState::SharingState(SharingStateInputs inputs)
    : downloads_override_(std::move(inputs.downloads_override)),
      locate_downloads_(std::move(inputs.downloads_dir)),
      visibility_(platform::runtime::watch::channel<std::uint8_t>(inputs.visibility).first),
      on_change_(std::move(inputs.on_change)),
      keeper_(std::move(inputs.keeper)) {}

std::shared_ptr<SharingState> new_sharing_state(SharingStateInputs inputs) {
    auto state = std::make_shared<SharingState>(std::move(inputs));
    state->reset_status();
    return state;
}

void SharingState::notify() const {
    if (on_change_) on_change_();
}

SharingSession* SharingState::current(std::uint64_t generation) {
    if (!tables_.session || tables_.session->generation != generation) return nullptr;
    return &*tables_.session;
}

void SharingState::publish_view() {
    auto view = std::make_shared<SharingView>();
    view->status = status_of(tables_);
    if (tables_.session) {
        const auto& session = *tables_.session;
        const SharingDirectory* directory = session.directory.get();
        if (view->status == kStatusAvailable)
            for (const auto& [identity, member] : directory->members)
                view->members.push_back(SharingMember{identity, member});
        for (const auto& transfer : session.transfers) {
            if (transfer.phase < kFirstLivePhase) continue;
            std::optional<std::string> name;
            if (directory != nullptr)
                if (const auto found = directory->display_names.find(transfer.peer);
                    found != directory->display_names.end())
                    name = found->second;
            auto row = build_transfer_row(transfer, std::move(name), kNoOverride);
            const auto known = tables_.known_transfers.find(transfer.id);
            row.order = known == tables_.known_transfers.end() ? -1 : known->second.order;
            view->rows.push_back(std::move(row));
        }
        sort_rows(view->rows);
    }
    for (const auto& id : tables_.history)
        if (const auto row = tables_.ended_rows.find(id); row != tables_.ended_rows.end())
            view->rows.push_back(row->second);
    view->version = ++tables_.view_version;
    view->visibility = visibility_.borrow();
    tables_.view = std::move(view);
}

SessionEnd sharing_session_end(SharingTables& tables, SharingSession& session, std::uint8_t reason,
                               TransferTableKeeper* keeper) {
    if (keeper != nullptr) keeper->end_session(tables, session, reason);
    SessionEnd end;
    for (const auto& [id, download] : session.downloads_in_progress)
        if (!session.finished_downloads.contains(id)) end.unfinished_partials.push_back(download.partial);
    return end;
}

std::uint64_t SharingState::attach_session(std::shared_ptr<SharingEngine> engine,
                                           platform::runtime::mpsc::UnboundedSender<IntroductionAsk> link_sender,
                                           std::uint8_t may_share) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (tables_.session) {
            const SessionEnd replaced =
                sharing_session_end(tables_, *tables_.session, kReplacedSessionReason, keeper_.get());
            for (const auto& partial : replaced.unfinished_partials)
                storage::remove_unfinished_download(partial);
            tables_.session.reset();
        }
        generation = ++tables_.generation_counter;
        tables_.session.emplace(SharingSession{
            .transfers = {},
            .engine = std::move(engine),
            .link_sender = std::move(link_sender),
            .downloads_in_progress = {},
            .finished_downloads = {},
            .refusals = {},
            .generation = generation,
            .directory = nullptr,
            .may_share = may_share,
        });
        publish_view();
    }
    notify();
    return generation;
}

std::optional<SessionEnd> SharingState::detach_session(std::uint64_t generation, std::uint8_t reason) {
    std::optional<SessionEnd> ended;
    {
        std::lock_guard lock(mutex_);
        if (SharingSession* session = current(generation)) {
            SharingSession removed = std::move(*session);
            tables_.session.reset();
            tables_.idle_status = kStatusEnded;
            ended = sharing_session_end(tables_, removed, reason, keeper_.get());
        }
        publish_view();
    }
    notify();
    return ended;
}

void SharingState::set_directory(std::uint64_t generation, std::shared_ptr<const SharingDirectory> directory) {
    {
        std::lock_guard lock(mutex_);
        if (SharingSession* session = current(generation)) session->directory = std::move(directory);
        publish_view();
    }
    notify();
}

void SharingState::update_engine_peers(std::uint64_t generation, std::shared_ptr<const TransferPeerSet> peers,
                                       std::uint8_t reason) {
    std::lock_guard lock(mutex_);
    if (SharingSession* session = current(generation)) session->engine->set_peers(std::move(peers), reason);
}

std::vector<std::filesystem::path> SharingState::resync_transfers(std::uint64_t generation) {
    std::vector<std::filesystem::path> collected;
    {
        std::lock_guard lock(mutex_);
        if (current(generation) != nullptr) {
            SharingSession session = std::move(*tables_.session);
            tables_.session.reset();
            const auto snapshot = session.engine->snapshot();
            std::set<TransferId> present;
            for (const auto& transfer : snapshot) {
                present.insert(transfer.id);
                if (!keeper_) continue;
                if (transfer.phase >= kFirstLivePhase)
                    keeper_->keep_live(tables_, session, transfer);
                else
                    keeper_->record_end(tables_, session, transfer, kNoOverride, collected);
            }
            std::erase_if(tables_.known_transfers, [&](const auto& entry) {
                return !present.contains(entry.first) && !tables_.ended_rows.contains(entry.first);
            });
            tables_.session.emplace(std::move(session));
        }
        publish_view();
    }
    notify();
    return collected;
}

void SharingState::refuse_transfer(std::uint64_t generation, const TransferId& transfer, std::uint8_t reason) {
    std::lock_guard lock(mutex_);
    const auto known = tables_.known_transfers.find(transfer);
    SharingSession* session = current(generation);
    if (known == tables_.known_transfers.end() || session == nullptr) return;
    session->refusals[transfer] = reason;
    const auto code = session->engine->cancel_transfer(known->second.peer, transfer);
    if (code != kEngineOk)
        KLOG_DEBUG(kLogTarget, "refused introduction found its transfer already ended",
                   platform::logging::field("error", static_cast<unsigned>(code)));
}

std::optional<SaveJob> SharingState::prepare_save(std::uint64_t generation, const TransferId& transfer) {
    std::lock_guard lock(mutex_);
    const auto known = tables_.known_transfers.find(transfer);
    if (known == tables_.known_transfers.end()) return std::nullopt;
    SharingSession* session = current(generation);
    if (session == nullptr) return std::nullopt;
    const auto download = session->downloads_in_progress.find(transfer);
    if (download == session->downloads_in_progress.end()) return std::nullopt;
    return SaveJob{download->second.partial, download->second.folder, known->second.file_name, transfer};
}

void SharingState::commit_download(std::uint64_t generation, const TransferId& transfer,
                                   std::expected<std::filesystem::path, errors::IoError> saved) {
    std::lock_guard lock(mutex_);
    const auto known = tables_.known_transfers.find(transfer);
    if (known == tables_.known_transfers.end()) return;
    SharingSession* session = current(generation);
    if (session == nullptr) {
        if (saved)
            KLOG_WARN(kLogTarget, "a download finished after its connection ended",
                      platform::logging::field("path", saved->string()));
        return;
    }
    if (!saved) {
        KLOG_WARN(kLogTarget, "a verified download could not be saved",
                  platform::logging::field("error", errors::to_string(saved.error())));
    } else {
        session->downloads_in_progress.erase(transfer);
        session->finished_downloads[transfer] = *saved;
    }
    const auto code = session->engine->commit_download(known->second.peer, transfer, saved.has_value());
    if (code != kEngineOk)
        KLOG_WARN(kLogTarget, "download commit result was not accepted",
                  platform::logging::field("error", static_cast<unsigned>(code)));
}

SendResult SharingState::session_gate() const {
    if (!tables_.session) return send_result::kNotConnected;
    return directory_gate(*tables_.session);
}

std::expected<TransferId, SendResult> SharingState::offer_file(const std::string& recipient, FileSource source) {
    const std::uint8_t visibility = current_visibility();
    std::lock_guard lock(mutex_);
    if (const auto gate = session_gate(); gate != send_result::kDone) return std::unexpected(gate);
    SharingSession& session = *tables_.session;
    const auto member = session.directory->members.find(recipient);
    if (member == session.directory->members.end() || member->second.not_accepting)
        return std::unexpected(send_result::kRecipientUnavailable);
    auto offered = session.engine->offer_file(recipient, std::move(source));
    if (!offered) return std::unexpected(send_result_from_engine(offered.error()));
    if (visibility == kHidden) {
        auto sent = session.link_sender.send(IntroductionAsk{recipient, *offered});
        if (!sent) {
            session.refusals[*offered] = kNoIntroductionReason;
            const auto code = session.engine->cancel_transfer(recipient, *offered);
            if (code != kEngineOk)
                KLOG_WARN(kLogTarget, "file offer could not be withdrawn",
                          platform::logging::field("error", static_cast<unsigned>(code)));
            return std::unexpected(send_result::kIntroductionFailed);
        }
    }
    return *offered;
}

SendResult SharingState::accept_offer(const TransferId& transfer) {
    std::string peer;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex_);
        const auto known = tables_.known_transfers.find(transfer);
        if (known == tables_.known_transfers.end()) return send_result::kNoSuchTransfer;
        peer = known->second.peer;
        size = known->second.size;
    }
    const auto folder = downloads_dir();
    if (!folder) return send_result::kDownloadsUnavailable;
    {
        auto dir = storage::open_downloads_folder(*folder);
        if (!dir) return send_result::kDownloadsUnavailable;
        const auto space = storage::check_free_space(dir->get(), size);
        if (space == send_result::kNoSpace) {
            const auto declined = decline_offer(transfer, true);
            return declined == send_result::kDone ? send_result::kNoSpace : declined;
        }
        if (space != send_result::kDone) return space;
    }
    auto partial = storage::create_partial_download(*folder, transfer);
    if (!partial) return send_result::kDownloadsUnavailable;
    std::lock_guard lock(mutex_);
    SendResult result = session_gate();
    if (result == send_result::kDone) {
        SharingSession& session = *tables_.session;
        result = send_result_from_engine(session.engine->accept_offer(peer, transfer, std::move(partial->file)));
        if (result == send_result::kDone) {
            session.downloads_in_progress[transfer] = DownloadInProgress{partial->path, *folder};
            return result;
        }
    }
    partial->file.reset();
    storage::remove_unfinished_download(partial->path);
    return result;
}

SendResult SharingState::decline_locked(const TransferId& transfer, bool lack_of_space) {
    const auto known = tables_.known_transfers.find(transfer);
    if (known == tables_.known_transfers.end()) return send_result::kNoSuchTransfer;
    if (!tables_.session) return send_result::kNotConnected;
    const std::uint8_t reason = lack_of_space ? kLackOfSpaceReason : 0;
    return send_result_from_engine(tables_.session->engine->decline_offer(known->second.peer, transfer, reason));
}

SendResult SharingState::decline_offer(const TransferId& transfer, bool lack_of_space) {
    std::lock_guard lock(mutex_);
    return decline_locked(transfer, lack_of_space);
}

SendResult SharingState::cancel_transfer(const TransferId& transfer) {
    std::lock_guard lock(mutex_);
    const auto known = tables_.known_transfers.find(transfer);
    if (known == tables_.known_transfers.end()) return send_result::kNoSuchTransfer;
    if (!tables_.session) return send_result::kNotConnected;
    return send_result_from_engine(tables_.session->engine->cancel_transfer(known->second.peer, transfer));
}

void SharingState::dismiss_transfer(const TransferId& transfer) {
    {
        std::lock_guard lock(mutex_);
        if (tables_.ended_rows.erase(transfer) == 0) return;
        std::erase(tables_.history, transfer);
        const bool live =
            tables_.session && std::any_of(tables_.session->transfers.begin(), tables_.session->transfers.end(),
                                           [&](const Transfer& t) { return t.id == transfer; });
        if (!live) tables_.known_transfers.erase(transfer);
        publish_view();
    }
    notify();
}

void SharingState::set_visibility(std::uint8_t visibility) {
    const bool changed = visibility_.send_if_modified([visibility](std::uint8_t& value) {
        if (value == visibility) return false;
        value = visibility;
        return true;
    });
    if (!changed) return;
    {
        std::lock_guard lock(mutex_);
        publish_view();
    }
    notify();
}

void SharingState::reset_status() {
    {
        std::lock_guard lock(mutex_);
        tables_.idle_status = 0;
        publish_view();
    }
    notify();
}

void sharing_state_refresh_service(SharingState& state) {
    state.reset_status();
}

std::uint8_t SharingState::current_visibility() const {
    return visibility_.borrow();
}

platform::runtime::watch::Receiver<std::uint8_t> SharingState::subscribe_visibility() const {
    return visibility_.subscribe();
}

std::shared_ptr<const SharingView> SharingState::view() const {
    std::lock_guard lock(mutex_);
    return tables_.view;
}

std::pair<std::unique_lock<std::mutex>, SharingTables*> SharingState::lock_sharing_state() {
    return {std::unique_lock(mutex_), &tables_};
}

std::optional<std::filesystem::path> SharingState::downloads_dir() const {
    if (!locate_downloads_) return downloads_override_;
    return locate_downloads_(downloads_override_);
}

void clean_stale_downloads(const SharingState& state) {
    const auto folder = state.downloads_dir();
    if (!folder) return;
    storage::clean_stale_downloads_in(*folder);
}

}  // namespace korvane::mesh_vpn::sharing
