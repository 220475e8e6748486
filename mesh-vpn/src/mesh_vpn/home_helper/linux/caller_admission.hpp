// Who the Korvane VPN service serves. Its socket is open to every local
// user, so each accepted connection passes three gates: a limit on
// connections waiting to be admitted (2 per user, 16 in all, taken by the
// listener without waiting; 8 refusals at a time beyond that, then silent
// closes), a check with systemd-logind that the user has an active session
// on this computer's own screen (skipped for root and the service's own
// user), and a limit on sessions (4 per user, 16 in all). A refused caller
// gets one Failed reply; an admitted one is served by its session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/home_helper/server/service_state.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

// Connections under examination at once, by all users and by one user.
inline constexpr std::size_t kMaxPendingAdmissions = 16;
inline constexpr std::uint64_t kMaxPendingPerCaller = 2;
// Refusals (each up to its grace period) in progress at once.
inline constexpr std::size_t kMaxRefusals = 8;
// The local-session check must answer within this time of the connection
// task's start.
inline constexpr std::chrono::seconds kLocalSessionCheckLimit{5};

inline constexpr std::string_view kTooManyPendingText =
    "Too many Korvane VPN connections are waiting to be admitted for this caller";
inline constexpr std::string_view kNotLocalSessionText =
    "Korvane VPN connects only for accounts with an active session on this computer's own screen; remote (SSH) "
    "sessions and services cannot use it";
inline constexpr std::string_view kLocalSessionUnconfirmedText =
    "Korvane VPN could not confirm an active local session for this account";
inline constexpr std::string_view kConnectionLimitText = "The Korvane VPN service is at its connection limit";
inline constexpr std::string_view kLogindTimedOutText = "systemd-logind did not answer in time";
// Followed by the D-Bus client's text.
inline constexpr std::string_view kLogindUnavailableText = "systemd-logind is unavailable: ";

struct AdmissionLimits {
    platform::runtime::Semaphore admission_permits{kMaxPendingAdmissions};
    platform::runtime::Semaphore refusal_permits{kMaxRefusals};
    std::mutex pending_mutex;
    // Users with connections under examination; no entry at 0.
    std::unordered_map<uid_t, std::uint64_t> pending;
};

std::shared_ptr<AdmissionLimits> new_admission_limits();

// A connection under examination: its admission permit and its place in
// its user's pending count, both given back when it is dropped.
class PendingAdmission {
public:
    PendingAdmission(std::shared_ptr<AdmissionLimits> limits, platform::runtime::SemaphorePermit permit, uid_t uid)
        : limits_(std::move(limits)), permit_(std::move(permit)), uid_(uid) {}
    PendingAdmission(PendingAdmission&&) noexcept = default;
    PendingAdmission& operator=(PendingAdmission&&) = delete;
    PendingAdmission(const PendingAdmission&) = delete;
    PendingAdmission& operator=(const PendingAdmission&) = delete;
    ~PendingAdmission() { release_pending_admission(); }

    uid_t uid() const { return uid_; }
    void release_pending_admission() noexcept;

private:
    std::shared_ptr<AdmissionLimits> limits_;
    platform::runtime::SemaphorePermit permit_;
    uid_t uid_ = 0;
};

// What the listener does with an accepted connection.
struct AdmitForChecking {
    PendingAdmission pending;
};
struct RefuseWithReply {
    platform::runtime::SemaphorePermit refusal;
};
struct DropSilently {};
using AdmissionDecision = std::variant<AdmitForChecking, RefuseWithReply, DropSilently>;

// The first gate, for a connection of `uid`. Never waits.
AdmissionDecision reserve_admission(const std::shared_ptr<AdmissionLimits>& limits, uid_t uid);

// The refusal of a connection the first gate turned away: Failed{Busy,
// kTooManyPendingText}, then the connection closes.
platform::runtime::Task<void> refuse_pending_connection(records::HelperSocket socket,
                                                        platform::runtime::SemaphorePermit refusal,
                                                        std::shared_ptr<platform::runtime::Clock> clock);

// The task of one connection that passed the first gate: the local-session
// check, the session slot, then the session until it ends.
platform::runtime::Task<void> admit_connection(records::HelperSocket socket, PendingAdmission pending,
                                               std::shared_ptr<server::ServiceSharedState> shared,
                                               platform::runtime::CancellationToken cancellation);

}  // namespace korvane::mesh_vpn::home_helper::linux
