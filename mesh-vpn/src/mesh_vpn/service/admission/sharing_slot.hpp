// The transfer slot of a Home sharing session: the transfer it currently
// serves and the watch on which its flag is published to that transfer.
// The sharing link updates the flag only while the slot still holds the
// transfer it means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/watch.hpp"
#include "platform/sync/rw_lock.hpp"

namespace korvane::mesh_vpn::service::admission {

struct SharingSlot {
    std::uint64_t transfer = 0;
    std::shared_ptr<platform::runtime::watch::Sender<bool>> flag;
};

struct SharingSession {
    // Empty while no transfer has the slot.
    platform::sync::RwLock<std::optional<SharingSlot>> slot;
};

// Under the session's lock: when the slot holds `transfer`, publishes
// `value` on its flag (a new version, every receiver woken) and answers
// true; otherwise answers false.
bool sharing_slot_matches(SharingSession& session, std::uint64_t transfer, bool value);

}  // namespace korvane::mesh_vpn::service::admission
