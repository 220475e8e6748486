/*
 * Moves a session's transfers from the live list to a newest-first history of ended rows. A single
 * transfer's end and a whole session's end both go through `record_transfer_end`, where the
 * `recorded_` set lets the first end through and turns a second one away. `keep_live` asks the
 * same set, so a late update cannot put an ended transfer back among the live ones. Both paths
 * take their sort key from `order_of`, which keeps it in `tables.known_transfers`.
 */
#include "mesh_vpn/ui/files/transfer_table.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::ui::files {

namespace {

using sharing::SharingSession;
using sharing::SharingTables;
using sharing::Transfer;

void forget_live(SharingSession& session, const sharing::TransferId& id) {
    std::erase_if(session.transfers, [&](const Transfer& t) { return t.id == id; });
}

// None both without a directory and for a peer the directory does not list.
std::optional<std::string> display_name(const SharingSession& session, const std::string& peer) {
    if (!session.directory) return std::nullopt;
    const auto found = session.directory->display_names.find(peer);
    if (found == session.directory->display_names.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Keys count up from 1 in the order transfers are first seen, live or ending. The first transfer
// keeps key 1 however many updates follow, because only an unknown id advances `next_order_`.
std::int64_t FinishedTransferTable::order_of(SharingTables& tables, const Transfer& transfer) {
    auto known = tables.known_transfers.find(transfer.id);
    if (known == tables.known_transfers.end()) {
        known = tables.known_transfers
                    .emplace(transfer.id, sharing::KnownTransfer{transfer.peer, transfer.file_name, ++next_order_,
                                                                 transfer.total_bytes})
                    .first;
    }
    return known->second.order;
}

void FinishedTransferTable::keep_live(SharingTables& tables, SharingSession& session, const Transfer& transfer) {
    if (recorded_.contains(transfer.id)) return;
    const std::int64_t order = order_of(tables, transfer);
    // The entry is written anew on each update to follow the transfer's current name and size. Its
    // order was read beforehand, so the key survives the overwrite.
    tables.known_transfers[transfer.id] =
        sharing::KnownTransfer{transfer.peer, transfer.file_name, order, transfer.total_bytes};
    const auto same = std::find_if(session.transfers.begin(), session.transfers.end(),
                                   [&](const Transfer& t) { return t.id == transfer.id; });
    // A known transfer is replaced in place and keeps its position in the live list.
    if (same == session.transfers.end()) {
        session.transfers.push_back(transfer);
    } else {
        *same = transfer;
    }
}

void FinishedTransferTable::record_end(SharingTables& tables, SharingSession& session, const Transfer& transfer,
                                       std::uint8_t override_code, std::vector<std::filesystem::path>& cleanup) {
    record_transfer_end(tables, session, transfer, override_code, &cleanup);
}

// `transfer` is a copy: `forget_live` erases the session's own entry, and `saved_path` is filled
// in further down. A null `cleanup` marks a session's end and leaves `downloads_in_progress`
// untouched.
void FinishedTransferTable::record_transfer_end(SharingTables& tables, SharingSession& session, Transfer transfer,
                                                std::uint8_t reason, std::vector<std::filesystem::path>* cleanup) {
    if (!recorded_.insert(transfer.id).second) return;
    forget_live(session, transfer.id);
    // The staged file of a download that did not finish goes; at a session's
    // end the state collects them itself.
    if (cleanup != nullptr) {
        if (const auto staged = session.downloads_in_progress.find(transfer.id);
            staged != session.downloads_in_progress.end()) {
            // The partial file is handed over only for an unfinished download; the in-progress
            // entry goes either way.
            if (!session.finished_downloads.contains(transfer.id)) cleanup->push_back(staged->second.partial);
            session.downloads_in_progress.erase(staged);
        }
    }
    // A reason recorded earlier (a refused introduction) wins; a transfer
    // that had already ended keeps its own outcome.
    std::uint8_t code = transfer.phase < sharing::kFirstLivePhase ? sharing::kNoOverride : reason;
    // This lookup comes last, so a recorded refusal replaces even the `kNoOverride` of a transfer
    // that had already ended.
    if (const auto earlier = session.refusals.find(transfer.id); earlier != session.refusals.end())
        code = earlier->second;
    if (const auto saved = session.finished_downloads.find(transfer.id); saved != session.finished_downloads.end())
        transfer.saved_path = saved->second.string();
    const std::int64_t order = order_of(tables, transfer);
    auto row = sharing::build_transfer_row(transfer, display_name(session, transfer.peer), code);
    row.order = order;
    tables.ended_rows[transfer.id] = std::move(row);
    // Newest first, as the live rows are shown.
    tables.history.push_back(transfer.id);
    const auto order_in = [&](const sharing::TransferId& id) {
        const auto known = tables.known_transfers.find(id);
        // Real keys start at 1, so an id without one sorts behind them all.
        return known == tables.known_transfers.end() ? std::int64_t{-1} : known->second.order;
    };
    // Sorted by creation, not by end: if transfers 2 and 3 have ended and 1 ends last, the history
    // reads 3, 2, 1.
    std::stable_sort(tables.history.begin(), tables.history.end(),
                     [&](const auto& a, const auto& b) { return order_in(a) > order_in(b); });
    // The row dropped can be the one just added: with rows 2 to 33 held, the end of transfer 1
    // makes 33 and its own row leaves at once. The id stays in `recorded_`.
    while (tables.history.size() > kMaxFinishedTransfers) {
        const sharing::TransferId oldest = tables.history.back();
        tables.history.pop_back();
        tables.ended_rows.erase(oldest);
        tables.known_transfers.erase(oldest);
    }
}

void FinishedTransferTable::end_session(SharingTables& tables, SharingSession& session, std::uint8_t reason) {
    // The engine's snapshot takes precedence; the session's list only adds transfers the engine
    // does not hold. Collecting them in `held` first also matters because recording an end erases
    // from `session.transfers`.
    std::vector<Transfer> held = session.engine ? session.engine->snapshot() : std::vector<Transfer>{};
    for (const auto& transfer : session.transfers) {
        if (std::none_of(held.begin(), held.end(), [&](const Transfer& t) { return t.id == transfer.id; }))
            held.push_back(transfer);
    }
    for (auto& transfer : held)
        record_transfer_end(tables, session, std::move(transfer), reason, nullptr);
    // Transfers whose end was recorded earlier return before `forget_live`, so what is left of
    // them is cleared here.
    session.transfers.clear();
}

}  // namespace korvane::mesh_vpn::ui::files
