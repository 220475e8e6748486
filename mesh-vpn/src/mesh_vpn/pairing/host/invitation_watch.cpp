/*
 * Follows one invitation of the pairing host by its identifier and lets the host's user open or
 * cancel it. Progress is computed afresh from the host's state under its lock; the waiting calls
 * subscribe to the host's changes, look, and sleep until a change, the deadline or the stop.
 * Cancelling edits the same state under the lock and then wakes the waiters.
 */
#include "mesh_vpn/pairing/host/invitation_watch.hpp"

#include <utility>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::pairing::host {

namespace runtime = platform::runtime;
namespace logging = platform::logging;

namespace {

bool open_now(const HostPairingState& state, const PairingId& invitation_id) {
    return state.invitation && state.invitation->invitation_id == invitation_id;
}

// Needs the state lock held by the caller. An invitation that is no longer the open one is judged
// by what the state holds now: a different open invitation means expired, none means the last
// recorded status.
InvitationProgress progress_of(const HostPairingState& state, const PairingId& invitation_id, Instant now) {
    InvitationProgress progress;
    if (!open_now(state, invitation_id)) {
        // A newer invitation took its place: this one ended as expired.
        progress.ended = state.invitation ? PairingStatus{PairingStatus::Expired{}} : state.last_status;
        return progress;
    }
    // Both fields can be set at once, for example when a pairing is still in place and its
    // deadline has just passed.
    if (state.pairing) progress.comparison = state.pairing->code;
    // Past its deadline it is over, whether or not a frame or push has run
    // the host's expiry since.
    if (!state.enrolling && now >= state.deadline) progress.ended = PairingStatus{PairingStatus::Expired{}};
    return progress;
}

}  // namespace

std::expected<OpenedInvitation, ServiceError> open_user_invitation(PairingHost& host, std::string_view host_identity,
                                                                   Duration lifetime) {
    auto code = open_pairing_invitation(host, host_identity, lifetime);
    if (!code) return std::unexpected(code.error());
    // The host returns only the code, so the identifier is read back out of it.
    auto invitation = parse_pairing_code(*code);
    if (!invitation) return std::unexpected(invitation.error());
    return OpenedInvitation{std::move(*code), invitation->invitation_id};
}

InvitationProgress invitation_progress(PairingHost& host, const PairingId& invitation_id) {
    auto locked = lock_pairing_state(host);
    return progress_of(locked.state, invitation_id, host.clock()->now());
}

runtime::Task<std::optional<InvitationProgress>> next_invitation_progress(std::shared_ptr<PairingHost> host,
                                                                          PairingId invitation_id,
                                                                          InvitationProgress seen,
                                                                          runtime::CancellationToken stop) {
    for (;;) {
        if (stop.is_cancelled()) co_return std::nullopt;
        // Subscribing comes before the look at the state; the other way round, a change between
        // the two would wake nobody.
        auto subscription = host->changes().subscribe();
        std::optional<Instant> deadline;
        InvitationProgress now;
        {
            auto locked = lock_pairing_state(*host);
            now = progress_of(locked.state, invitation_id, host->clock()->now());
            // Enrollment suspends the deadline, so no timer is set then and only a change or the
            // stop ends the wait.
            if (open_now(locked.state, invitation_id) && !locked.state.enrolling) deadline = locked.state.deadline;
        }
        if (now != seen) co_return now;
        auto stopped = stop.cancelled();
        auto changed = subscription.wait();
        std::size_t woke = 0;
        if (deadline) {
            auto due = host->clock()->sleep_until(*deadline);
            auto raced = co_await runtime::select(std::move(stopped), std::move(changed), std::move(due));
            woke = raced.index();
        } else {
            auto raced = co_await runtime::select(std::move(stopped), std::move(changed));
            woke = raced.index();
        }
        // Index 0 is the stop. Other wake-ups go round and look again, since a change need not
        // alter the progress: the device's approval, for one, touches neither field.
        if (woke == 0) co_return std::nullopt;
    }
}

runtime::Task<std::optional<std::string>> wait_for_pairing_comparison(std::shared_ptr<PairingHost> host,
                                                                      PairingId invitation_id,
                                                                      runtime::CancellationToken stop) {
    // Starts from an empty progress, so the first one returned has a comparison code or an end.
    InvitationProgress seen;
    for (;;) {
        auto next = next_invitation_progress(host, invitation_id, seen, stop);
        auto progress = co_await std::move(next);
        if (!progress) co_return std::nullopt;
        // Checked before the end, so a progress that has both still yields the code.
        if (progress->comparison) co_return progress->comparison;
        if (progress->ended) co_return std::nullopt;
        seen = std::move(*progress);
    }
}

bool cancel_user_invitation(PairingHost& host, const PairingId& invitation_id) {
    {
        auto locked = lock_pairing_state(host);
        auto& state = locked.state;
        // An enrollment under way is left to finish; its outcome ends the invitation.
        if (!open_now(state, invitation_id) || state.enrolling) return false;
        // The responder is left in place, so the status pusher still knows which device to tell. A
        // pair identifier already waiting in the commit queue is refused later, because its
        // invitation is gone.
        state.invitation.reset();
        state.pairing.reset();
        state.queued = false;
        state.last_status = PairingStatus{PairingStatus::Rejected{}};
        ++state.change_counter;
    }
    logging::log(kPairingHostLogTarget, logging::Level::info, "Home pairing invitation cancelled on the host");
    // Notified after the lock is released, so a woken waiter does not have to queue behind this
    // call.
    host.changes().notify_waiters();
    return true;
}

}  // namespace korvane::mesh_vpn::pairing::host
