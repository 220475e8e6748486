// What every connection of the Korvane VPN service shares: the context and
// backend of its network operations, the clock of its deadlines, the session
// permits with each caller's session count, the owner of the computer's one
// Home connection and the session counter. Built once by the listener and
// shared by reference with the admission and session tasks. Every lock here
// is held for one read or write, never across a wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mesh_vpn/home_helper/server/home_network_backend.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/semaphore.hpp"

namespace korvane::mesh_vpn::home_helper::server {

// Sessions served at once, by all callers and by one caller.
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::uint64_t kMaxSessionsPerCaller = 4;

// The session that holds the computer's Home connection (prepared or active).
struct HomeConnectionOwner {
    std::uint64_t session_id = 0;
    uid_t uid = 0;
};

struct ServiceSharedState {
    HomeServiceContext context;
    std::shared_ptr<HomeNetworkBackend> backend;
    std::shared_ptr<platform::runtime::Clock> clock;

    platform::runtime::Semaphore session_permits{kMaxSessions};
    std::mutex session_counts_mutex;
    std::unordered_map<uid_t, std::uint64_t> session_counts;

    std::mutex owner_mutex;
    std::optional<HomeConnectionOwner> owner;

    std::atomic<std::uint64_t> session_counter{0};
};

std::shared_ptr<ServiceSharedState> new_service_shared_state(HomeServiceContext context,
                                                             std::shared_ptr<HomeNetworkBackend> backend,
                                                             std::shared_ptr<platform::runtime::Clock> clock);

// A session's hold on the computer's Home connection; dropping it clears the
// owner record if it still names this session.
class HomeConnectionClaim {
public:
    HomeConnectionClaim(std::shared_ptr<ServiceSharedState> shared, std::uint64_t session_id)
        : shared_(std::move(shared)), session_id_(session_id) {}
    HomeConnectionClaim(HomeConnectionClaim&&) noexcept = default;
    HomeConnectionClaim& operator=(HomeConnectionClaim&& other) noexcept;
    HomeConnectionClaim(const HomeConnectionClaim&) = delete;
    HomeConnectionClaim& operator=(const HomeConnectionClaim&) = delete;
    ~HomeConnectionClaim() { release(); }

private:
    void release() noexcept;

    std::shared_ptr<ServiceSharedState> shared_;
    std::uint64_t session_id_ = 0;
};

// Takes the Home connection for the session when nobody holds it; nothing
// (and no change) otherwise, also when the holder is the same caller.
std::optional<HomeConnectionClaim> claim_home_connection(const std::shared_ptr<ServiceSharedState>& shared,
                                                         std::uint64_t session_id, uid_t uid);

// The owner record as it is now.
std::optional<HomeConnectionOwner> current_home_connection_owner(ServiceSharedState& shared);

// One admitted caller's place among the sessions: a session permit and one
// of the caller's session counts, both given back when it is dropped.
class SessionSlot {
public:
    SessionSlot(SessionSlot&&) noexcept = default;
    SessionSlot& operator=(SessionSlot&&) = delete;
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    ~SessionSlot();

    uid_t uid() const { return uid_; }
    const std::shared_ptr<ServiceSharedState>& shared() const { return shared_; }

private:
    friend std::optional<SessionSlot> reserve_session_slot(const std::shared_ptr<ServiceSharedState>& shared,
                                                           uid_t uid);
    SessionSlot(std::shared_ptr<ServiceSharedState> shared, platform::runtime::SemaphorePermit permit, uid_t uid)
        : shared_(std::move(shared)), permit_(std::move(permit)), uid_(uid) {}

    std::shared_ptr<ServiceSharedState> shared_;
    platform::runtime::SemaphorePermit permit_;
    uid_t uid_ = 0;
};

// A slot for `uid`, or nothing when kMaxSessions sessions run or the caller
// already has kMaxSessionsPerCaller. Never waits.
std::optional<SessionSlot> reserve_session_slot(const std::shared_ptr<ServiceSharedState>& shared, uid_t uid);

}  // namespace korvane::mesh_vpn::home_helper::server
