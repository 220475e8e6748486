/*
 * Keeps the record of who is being served and who holds the Home connection. Both are handed out
 * as move-only objects that give their share back when destroyed. The owner record and the session
 * counts have a mutex each, and no function here takes both. Each object also keeps the shared
 * state alive until it has given its share back.
 */
#include "mesh_vpn/home_helper/server/service_state.hpp"

#include <utility>

namespace korvane::mesh_vpn::home_helper::server {

std::shared_ptr<ServiceSharedState> new_service_shared_state(HomeServiceContext context,
                                                             std::shared_ptr<HomeNetworkBackend> backend,
                                                             std::shared_ptr<platform::runtime::Clock> clock) {
    auto shared = std::make_shared<ServiceSharedState>();
    shared->context = std::move(context);
    shared->backend = std::move(backend);
    shared->clock = std::move(clock);
    return shared;
}

HomeConnectionClaim& HomeConnectionClaim::operator=(HomeConnectionClaim&& other) noexcept {
    if (this != &other) {
        // Gives up the claim held so far first; otherwise its owner record would stay behind and
        // block every later claim.
        release();
        shared_ = std::move(other.shared_);
        session_id_ = other.session_id_;
    }
    return *this;
}

void HomeConnectionClaim::release() noexcept {
    // Also the path of a moved-from claim. claim_home_connection destroys one while it still holds
    // owner_mutex, so locking here would deadlock.
    if (!shared_) return;
    {
        const std::lock_guard lock(shared_->owner_mutex);
        if (shared_->owner && shared_->owner->session_id == session_id_) shared_->owner.reset();
    }
    // Comes after the lock's scope: this may be the last reference, and the mutex lives in the
    // state it would free.
    shared_.reset();
}

std::optional<HomeConnectionClaim> claim_home_connection(const std::shared_ptr<ServiceSharedState>& shared,
                                                         std::uint64_t session_id, uid_t uid) {
    const std::lock_guard lock(shared->owner_mutex);
    if (shared->owner) return std::nullopt;
    shared->owner = HomeConnectionOwner{session_id, uid};
    return HomeConnectionClaim(shared, session_id);
}

std::optional<HomeConnectionOwner> current_home_connection_owner(ServiceSharedState& shared) {
    const std::lock_guard lock(shared.owner_mutex);
    return shared.owner;
}

SessionSlot::~SessionSlot() {
    // A moved-from slot owns nothing. reserve_session_slot destroys one with session_counts_mutex
    // held, so this return must come before the lock.
    if (!shared_) return;
    const std::lock_guard lock(shared_->session_counts_mutex);
    auto found = shared_->session_counts.find(uid_);
    // An entry goes with its last session (2 becomes 1 and stays, 1 becomes 0 and is erased), so
    // the map holds only callers being served.
    if (found != shared_->session_counts.end() && --found->second == 0) shared_->session_counts.erase(found);
    // The permit goes back after the count, when the members are destroyed.
}

std::optional<SessionSlot> reserve_session_slot(const std::shared_ptr<ServiceSharedState>& shared, uid_t uid) {
    auto permit = shared->session_permits.try_acquire();
    if (!permit) return std::nullopt;
    const std::lock_guard lock(shared->session_counts_mutex);
    auto& count = shared->session_counts[uid];
    // With a limit of 4, a caller at 3 passes and becomes 4, and the next request is refused. A
    // new entry starts at 0 and always passes, so a refusal leaves no empty entry behind.
    if (count >= kMaxSessionsPerCaller) return std::nullopt;  // the permit goes back
    ++count;
    return SessionSlot(shared, std::move(*permit), uid);
}

}  // namespace korvane::mesh_vpn::home_helper::server
