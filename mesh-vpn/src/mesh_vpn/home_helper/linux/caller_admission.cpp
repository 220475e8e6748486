/*
 * Carries a connection from a first reservation, keyed by the caller's uid, to a refusal or a
 * running session. reserve_admission decides without suspending and returns the permits it took
 * inside its decision. They then move into admit_connection or refuse_pending_connection, so they
 * go back at the latest when that coroutine ends. The counts sit in one shared AdmissionLimits,
 * whose map is touched only under pending_mutex.
 */
#include "mesh_vpn/home_helper/linux/caller_admission.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "mesh_vpn/home_helper/linux/logind/local_session.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "mesh_vpn/home_helper/server/helper_replies.hpp"
#include "mesh_vpn/home_helper/server/helper_session.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

namespace {

using errors::ServiceError;
using platform::logging::field;
using platform::runtime::Clock;
using platform::runtime::Instant;
using platform::runtime::Task;
using protocol::HelperFailureKind;

namespace runtime = platform::runtime;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::linux";

// The answer of the local-session check: whether the user has a local
// session, or why there is no answer.
using LocalSessionAnswer = std::expected<bool, ServiceError>;

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

LocalSessionAnswer from_check(std::expected<bool, logind::LocalSessionCheckError> checked) {
    if (checked) return *checked;
    if (checked.error().kind == logind::LocalSessionCheckError::Kind::TimedOut) {
        return std::unexpected(state_error(std::string(kLogindTimedOutText)));
    }
    return std::unexpected(state_error(std::string(kLogindUnavailableText) + checked.error().text));
}

// The check on the blocking pool, given up at `deadline` (the job then
// ends by itself within what was left of it).
Task<LocalSessionAnswer> confirm_local_session(uid_t uid, std::shared_ptr<Clock> clock, Instant deadline) {
    // The clock is captured as a shared pointer because the job can outlive this coroutine, which
    // returns at the deadline without waiting for it.
    auto job = runtime::spawn_blocking(
        [uid, clock, deadline] { return from_check(logind::check_local_session(uid, *clock, deadline)); });
    auto joined = co_await runtime::deadline(*clock, deadline, job.join());
    // Three results are nested here: the outer one fails at the deadline, the middle one when the
    // job itself failed, and the inner one is the check's own answer, reached by `**joined`.
    if (!joined) co_return std::unexpected(state_error(std::string(kLogindTimedOutText)));
    if (!*joined)
        co_return std::unexpected(state_error(std::string(kLogindUnavailableText) + joined->error().message()));
    co_return std::move(**joined);
}

// Refuses the connection; the pending admission goes when the task ends.
Task<void> refuse(records::HelperSocket& socket, HelperFailureKind kind, std::string_view text, Clock& clock) {
    co_await server::refuse_connection(socket, kind, std::string(text), clock);
}

}  // namespace

std::shared_ptr<AdmissionLimits> new_admission_limits() {
    return std::make_shared<AdmissionLimits>();
}

void PendingAdmission::release_pending_admission() noexcept {
    // A null limits_ marks an admission already released or moved from, so the destructor can
    // follow an explicit release without counting down twice.
    if (!limits_) return;
    {
        const std::lock_guard lock(limits_->pending_mutex);
        auto found = limits_->pending.find(uid_);
        if (found != limits_->pending.end() && --found->second == 0) limits_->pending.erase(found);
    }
    // The lock is gone by now and the permit goes back first, since the reset may destroy the
    // AdmissionLimits that holds the mutex and the semaphore.
    permit_ = runtime::SemaphorePermit();
    limits_.reset();
}

AdmissionDecision reserve_admission(const std::shared_ptr<AdmissionLimits>& limits, uid_t uid) {
    const std::lock_guard lock(limits->pending_mutex);
    auto [entry, inserted] = limits->pending.try_emplace(uid, 0);
    if (entry->second < kMaxPendingPerCaller) {
        if (auto permit = limits->admission_permits.try_acquire()) {
            // The count rises only once a permit is held. With all 16 permits taken, a new uid
            // gets an entry of 0, fails try_acquire and has the entry erased below, so a failed
            // attempt leaves nothing in the map.
            ++entry->second;
            // The move into the variant leaves an emptied PendingAdmission that is destroyed under
            // this lock; its null limits_ keeps the destructor from locking the mutex again.
            return AdmitForChecking{PendingAdmission(limits, std::move(*permit), uid)};
        }
        if (entry->second == 0) limits->pending.erase(entry);
    }
    if (auto refusal = limits->refusal_permits.try_acquire()) return RefuseWithReply{std::move(*refusal)};
    return DropSilently{};
}

Task<void> refuse_pending_connection(records::HelperSocket socket, [[maybe_unused]] runtime::SemaphorePermit refusal,
                                     std::shared_ptr<Clock> clock) {
    co_await refuse(socket, HelperFailureKind::Busy, kTooManyPendingText, *clock);
    // The refusal permit and the socket go when this returns.
}

Task<void> admit_connection(records::HelperSocket socket, PendingAdmission pending,
                            std::shared_ptr<server::ServiceSharedState> shared,
                            runtime::CancellationToken cancellation) {
    Clock& clock = *shared->clock;
    // Fixed before the job is queued, so time spent waiting for a pool thread counts towards the
    // limit too.
    const Instant deadline = clock.now() + kLocalSessionCheckLimit;
    const uid_t uid = pending.uid();
    if (uid != 0 && uid != ::geteuid()) {
        auto local = co_await confirm_local_session(uid, shared->clock, deadline);
        if (!local) {
            KLOG_WARN(kTarget, "Korvane VPN service could not confirm a local session",
                      field("error", errors::to_string(local.error())));
            co_await refuse(socket, HelperFailureKind::NotAuthorized, kLocalSessionUnconfirmedText, clock);
            co_return;
        }
        if (!*local) {
            co_await refuse(socket, HelperFailureKind::NotAuthorized, kNotLocalSessionText, clock);
            co_return;
        }
    }
    auto slot = server::reserve_session_slot(shared, uid);
    if (!slot) {
        co_await refuse(socket, HelperFailureKind::Busy, kConnectionLimitText, clock);
        co_return;
    }
    // Without this, pending would stay in the coroutine frame until the session ends, and two
    // running sessions would use up the user's pending limit of 2 and block a third.
    pending.release_pending_admission();
    co_await server::serve_session(std::move(socket), std::move(shared), std::move(*slot), std::move(cancellation));
}

}  // namespace korvane::mesh_vpn::home_helper::linux
