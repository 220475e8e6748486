// The window's upkeep of the sharing state's transfer table: every live
// transfer gets its ordering key, and every ended one its row in the list
// of finished transfers exactly once. That list keeps at most 32 rows:
// when a 33rd transfer ends, the one created first leaves it (running
// transfers and offers are never dropped this way). When a session ends
// or a newer one replaces it, its transfers still under way end with the
// session's reason (15, "Your connection changed. Send it again", for a
// replaced one) and those that had ended keep their own outcome.
//
// The sharing state calls it with its mutex held.
#pragma once

#include "mesh_vpn/sharing/session/sharing_state.hpp"

#include <cstddef>
#include <cstdint>
#include <set>

namespace korvane::mesh_vpn::ui::files {

inline constexpr std::size_t kMaxFinishedTransfers = 32;

class FinishedTransferTable final : public sharing::TransferTableKeeper {
public:
    void keep_live(sharing::SharingTables& tables, sharing::SharingSession& session,
                   const sharing::Transfer& transfer) override;
    void record_end(sharing::SharingTables& tables, sharing::SharingSession& session, const sharing::Transfer& transfer,
                    std::uint8_t override_code, std::vector<std::filesystem::path>& cleanup) override;
    void end_session(sharing::SharingTables& tables, sharing::SharingSession& session, std::uint8_t reason) override;

private:
    void record_transfer_end(sharing::SharingTables& tables, sharing::SharingSession& session,
                             sharing::Transfer transfer, std::uint8_t reason,
                             std::vector<std::filesystem::path>* cleanup);
    std::int64_t order_of(sharing::SharingTables& tables, const sharing::Transfer& transfer);

    std::int64_t next_order_ = 0;
    // Every transfer whose end was recorded, so that a row dropped from the
    // bounded list never comes back.
    std::set<sharing::TransferId> recorded_;
};

}  // namespace korvane::mesh_vpn::ui::files
