/*
 * Runs one caller's session as a loop that waits for one event, handles it completely and then
 * waits again, until a handler returns EndSession. The slot holds the state: Idle becomes Prepared
 * through prepare, then Active through activate, and release, expiry or failure lead back to Idle.
 * A claim taken in prepare travels with the slot and keeps other sessions from holding a Home
 * connection meanwhile. Handlers and waits share the one HelperSession without locks, because a
 * handler starts only after the wait has returned. Whatever ends the loop, the connection is
 * released before the socket is drained.
 */
#include "mesh_vpn/home_helper/server/helper_session.hpp"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/home_helper/protocol/service_codec.hpp"
#include "mesh_vpn/home_helper/server/helper_replies.hpp"
#include "mesh_vpn/tun/tunnel_handover.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::home_helper::server {

namespace {

using errors::ServiceError;
using platform::logging::field;
using platform::runtime::CancellationToken;
using platform::runtime::Clock;
using platform::runtime::Instant;
using platform::runtime::Task;
using protocol::HelperFailureKind;
using protocol::HelperReply;
using protocol::HelperRequest;

namespace runtime = platform::runtime;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::server";
constexpr std::string_view kBusyText = "Another Home connection is active on this computer";

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

struct IdleSlot {};
// Members are destroyed in reverse order, so the preflight goes before the claim, and no other
// session can claim the connection while the preflight still exists.
struct PreparedSlot {
    HomeConnectionClaim claim;
    std::unique_ptr<HomePreflight> preflight;
    Instant activation_deadline;
};
// The network has to leave through the backend's tear_down, an awaited call that no destructor can
// make; release_home_connection therefore takes the slot apart.
struct ActiveSlot {
    std::unique_ptr<ActiveHomeNetwork> network;
    HomeConnectionClaim claim;
    // The relays in force: those of the activation plus those the backend has since accepted.
    // add_relays uses it to skip known addresses and to count against the limit.
    std::set<IpAddress> relays;
};
using HomeConnectionSlot = std::variant<IdleSlot, PreparedSlot, ActiveSlot>;

struct HelperSession {
    records::HelperSocket socket;
    std::shared_ptr<ServiceSharedState> shared;
    CancellationToken cancellation;
    uid_t uid = 0;
    std::uint64_t session_id = 0;
    // Only consulted while the slot is Idle; a Prepared slot brings its own deadline and an Active
    // one has none.
    Instant idle_deadline;
    Instant rate_window_start;
    std::uint32_t rate_count = 0;
    // Kept in the session because record_event fills it and ends, and handle_record reads it
    // afterwards by length alone.
    std::vector<std::uint8_t> buffer;
    HomeConnectionSlot slot;

    Clock& clock() { return *shared->clock; }
    HomeNetworkBackend& backend() { return *shared->backend; }
};

// Runs one network operation under kNetworkOperationLimit.
template <class T>
Task<std::expected<T, ServiceError>> within_operation_limit(Clock& clock, Task<std::expected<T, ServiceError>> work) {
    // Two results are nested: the outer one says whether the work finished in time, the inner one
    // is the work's own. Running out of time becomes a State error, so callers handle a single
    // error type.
    auto done = co_await runtime::timeout(clock, kNetworkOperationLimit, std::move(work));
    if (!done) co_return std::unexpected(state_error(kOperationTimedOutText));
    co_return std::move(*done);
}

// Undoes the slot's Home connection and leaves the slot Idle: an active one
// is torn down before its claim goes; a prepared one only gives up its
// claim and preflight.
Task<std::expected<void, ServiceError>> release_home_connection(HelperSession& session) {
    // The slot is Idle before the teardown starts, so a failed teardown does not leave an Active
    // slot behind, and a second release finds nothing to do and succeeds.
    HomeConnectionSlot taken = std::exchange(session.slot, IdleSlot{});
    auto* active = std::get_if<ActiveSlot>(&taken);
    if (active == nullptr) co_return std::expected<void, ServiceError>{};
    // Runs without within_operation_limit, so this waits for as long as the backend needs.
    auto torn_down = co_await session.backend().tear_down(std::move(active->network));
    active->relays.clear();
    co_return torn_down;  // `taken`, with the claim, goes after the teardown
}

// Waits that never end, for the branches a state leaves out.
Task<SessionEvent> never() {
    const CancellationToken never_cancelled;
    co_await never_cancelled.cancelled();
    co_return SessionEvent{SessionEvent::Cancelled{}};
}

Task<SessionEvent> cancellation_event(const CancellationToken& cancellation) {
    co_await cancellation.cancelled();
    co_return SessionEvent{SessionEvent::Cancelled{}};
}

Task<SessionEvent> monitor_event(ActiveHomeNetwork& network) {
    // The outer result tells whether the monitor's task could be joined, the inner one how
    // monitoring ended. Even an end without an error becomes a State error, because an active
    // connection must not go on unmonitored.
    auto joined = co_await network.monitor().join();
    if (!joined) {
        co_return SessionEvent{SessionEvent::MonitorEnded{
            state_error(std::string(kMonitorFailedText) + std::string(joined.error().message()))}};
    }
    if (!*joined) co_return SessionEvent{SessionEvent::MonitorEnded{std::move(joined->error())}};
    co_return SessionEvent{SessionEvent::MonitorEnded{state_error(kMonitoringStoppedText)}};
}

Task<SessionEvent> deadline_event(Clock& clock, Instant deadline) {
    co_await clock.sleep_until(deadline);
    co_return SessionEvent{SessionEvent::DeadlineReached{}};
}

Task<SessionEvent> record_event(HelperSession& session) {
    // Restores the full size before each receive, so a record is never measured against a shorter
    // buffer; only the first `length` bytes are meaningful later.
    session.buffer.assign(protocol::kMaxHelperMessageBytes, 0);
    auto received = co_await receive_caller_record(session.socket, session.buffer);
    if (!received) co_return SessionEvent{SessionEvent::ReceiveFailed{std::move(received.error())}};
    if (*received == 0) co_return SessionEvent{SessionEvent::EndOfStream{}};
    co_return SessionEvent{SessionEvent::Record{*received}};
}

// The waits a state leaves out never end. Chosen outside the coroutine:
// inside a co_await, g++ 12 evaluates both arms of a conditional.
Task<SessionEvent> monitor_wait(ActiveSlot* active) {
    // The wait refers to the network inside session.slot, so the slot must not change until the
    // select has returned.
    return active != nullptr ? monitor_event(*active->network) : never();
}
Task<SessionEvent> deadline_wait(Clock& clock, std::optional<Instant> deadline) {
    return deadline ? deadline_event(clock, *deadline) : never();
}

// The next event; when several are ready, the earlier in
// SessionEvent's order wins.
Task<SessionEvent> wait_session_event(HelperSession& session) {
    auto* active = std::get_if<ActiveSlot>(&session.slot);
    auto* prepared = std::get_if<PreparedSlot>(&session.slot);
    // Stays empty for an Active slot: an established connection may be silent for any length of
    // time, and only cancellation, its monitor or the caller ends the wait.
    std::optional<Instant> deadline;
    if (prepared != nullptr) {
        deadline = prepared->activation_deadline;
    } else if (active == nullptr) {
        deadline = session.idle_deadline;
    }
    // The argument order sets the priority: a cancellation or a monitor failure is handled before
    // a record that is ready at the same moment.
    auto ready = co_await runtime::select(cancellation_event(session.cancellation), monitor_wait(active),
                                          deadline_wait(session.clock(), deadline), record_event(session));
    co_return std::visit([](auto& event) { return std::move(event); }, ready);
}

// Replies are built outside the co_await that sends them.
HelperReply prepared_reply() {
    return HelperReply{HelperReply::Prepared{}};
}
HelperReply acknowledged_reply() {
    return HelperReply{HelperReply::Acknowledged{}};
}
HelperReply status_reply(protocol::HelperServiceState state) {
    return HelperReply{HelperReply::StatusReport{state}};
}

// Clears the owner record now rather than when the claim's holder goes.
void give_up(HomeConnectionClaim claim) {
    static_cast<void>(claim);
}

Task<ReplyOutcome> reply_failure(HelperSession& session, const ServiceError& error) {
    co_return co_await send_helper_reply(failure_reply_from_error(error), session.socket);
}

Task<ReplyOutcome> reply(HelperSession& session, HelperReply answer) {
    co_return co_await send_helper_reply(std::move(answer), session.socket);
}

Task<ReplyOutcome> prepare(HelperSession& session) {
    // Claimed before the preflight, so of two sessions preparing together one gets Busy at once
    // and does not run a preflight of its own.
    auto claim = claim_home_connection(session.shared, session.session_id, session.uid);
    if (!claim) co_return co_await reply(session, new_failed_reply(HelperFailureKind::Busy, kBusyText));
    auto preflight =
        co_await within_operation_limit(session.clock(), session.backend().preflight(session.shared->context));
    if (!preflight) {
        // Given up before the reply goes out, so a caller that reads the failure and tries again
        // at once is not told Busy by this claim.
        claim.reset();
        co_return co_await reply_failure(session, preflight.error());
    }
    // Measured after the preflight, so the time that took does not shorten the caller's window to
    // activate.
    const Instant activation_deadline = session.clock().now() + kActivationWindow;
    // Stored before the reply: if delivery fails, the session ends and the final release finds the
    // claim and the preflight in the slot.
    session.slot = PreparedSlot{std::move(*claim), std::move(*preflight), activation_deadline};
    co_return co_await reply(session, prepared_reply());
}

// Sends Activated with a duplicate of the tunnel's descriptor; the
// duplicate is closed whatever happens.
Task<std::expected<void, ServiceError>> hand_over_tunnel(HelperSession& session, ActiveHomeNetwork& network) {
    auto duplicate = tun::duplicate_tunnel_descriptor(network.tunnel_descriptor());
    if (!duplicate) co_return std::unexpected(std::move(duplicate.error()));
    const HelperReply activated{
        HelperReply::Activated{network.interface_index(), std::string(network.interface_name()), std::nullopt}};
    // An encoding error returns before anything is sent, and activate then rolls the tunnel back
    // just as for a failed send.
    auto encoded = protocol::encode_helper_reply(activated);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    co_return co_await records::send_helper_record(session.socket, encoded->bytes(), duplicate->get());
}

Task<ReplyOutcome> activate(HelperSession& session, const protocol::HomeActivation& activation) {
    // Taken out first, so every failure below leaves the slot Idle and the caller must Prepare
    // again. std::get throws for another state; dispatch lets only a Prepared slot through.
    auto prepared = std::get<PreparedSlot>(std::exchange(session.slot, IdleSlot{}));
    std::set<IpAddress> relays(activation.relays.begin(), activation.relays.end());
    auto activated = co_await within_operation_limit(
        session.clock(),
        session.backend().activate(activation, std::move(prepared.preflight), session.shared->context));
    if (!activated) {
        // The claim is free before the caller learns of the failure, as in prepare.
        give_up(std::move(prepared.claim));
        co_return co_await reply_failure(session, activated.error());
    }
    auto handed_over = co_await hand_over_tunnel(session, **activated);
    // No Failed reply is sent here: the socket that could not deliver Activated is the one a reply
    // would need, so the session undoes the network and ends.
    if (!handed_over) {
        KLOG_WARN(kTarget, "Home helper could not hand the tunnel to its client",
                  field("error", errors::to_string(handed_over.error())));
        auto rolled_back = co_await session.backend().tear_down(std::move(*activated));
        if (!rolled_back) {
            KLOG_ERROR(kTarget, "Home helper tunnel rollback failed",
                       field("cleanup", errors::to_string(rolled_back.error())));
        }
        // Follows the teardown, so no other session can claim the connection while this tunnel is
        // still being removed.
        give_up(std::move(prepared.claim));
        co_return ReplyOutcome::EndSession;
    }
    // Only now does the session own an active network. No reply follows, because the Activated
    // record already answered the request.
    session.slot = ActiveSlot{std::move(*activated), std::move(prepared.claim), std::move(relays)};
    co_return ReplyOutcome::Continue;
}

Task<ReplyOutcome> add_relays(HelperSession& session, const std::vector<IpAddress>& requested) {
    auto& active = std::get<ActiveSlot>(session.slot);
    std::vector<IpAddress> fresh;
    // Only unknown addresses go on. With A and B in force, a request for B and C leaves just C,
    // and the total checked below is 2 + 1 = 3.
    for (const auto& relay : requested)
        if (!active.relays.contains(relay)) fresh.push_back(relay);
    if (active.relays.size() + fresh.size() > protocol::kMaxRelayExclusions) {
        co_return co_await reply(session, new_failed_reply(HelperFailureKind::Protocol, kRelayLimitText));
    }
    // A request that brings nothing new is acknowledged without calling the backend, so repeating
    // one is harmless.
    if (!fresh.empty()) {
        auto added =
            co_await within_operation_limit(session.clock(), session.backend().add_relays(*active.network, fresh));
        // The set is left unchanged on failure, so the same relays count as new when the caller
        // asks again.
        if (!added) co_return co_await reply_failure(session, added.error());
        // The slot is still Active: nothing else ran in this session meanwhile.
        std::get<ActiveSlot>(session.slot).relays.insert(fresh.begin(), fresh.end());
    }
    co_return co_await reply(session, acknowledged_reply());
}

Task<ReplyOutcome> release(HelperSession& session) {
    // Allowed in every state: with an Idle slot there is nothing to undo and the caller still gets
    // Acknowledged. After a failed teardown the claim is gone as well, and the reply reports the
    // error.
    auto released = co_await release_home_connection(session);
    if (!released) co_return co_await reply_failure(session, released.error());
    co_return co_await reply(session, acknowledged_reply());
}

Task<ReplyOutcome> status(HelperSession& session) {
    const auto owner = current_home_connection_owner(*session.shared);
    auto state = protocol::HelperServiceState::NoHomeConnection;
    if (owner) {
        // Compares accounts, not sessions: a connection held by another session of the same user
        // also counts as the caller's own.
        state = owner->uid == session.uid ? protocol::HelperServiceState::OwnHomeConnection
                                          : protocol::HelperServiceState::OtherAccountHomeConnection;
    }
    co_return co_await reply(session, status_reply(state));
}

Task<ReplyOutcome> dispatch(HelperSession& session, const HelperRequest& request) {
    // The state is read once, before a handler can change the slot. Prepare needs Idle, Activate
    // needs Prepared and AddRelays needs Active; anything else for these three ends the session
    // through reply_invalid_state.
    const bool idle = std::holds_alternative<IdleSlot>(session.slot);
    const bool prepared = std::holds_alternative<PreparedSlot>(session.slot);
    const bool active = std::holds_alternative<ActiveSlot>(session.slot);
    if (std::holds_alternative<HelperRequest::Prepare>(request.kind)) {
        if (!idle) co_return co_await reply_invalid_state(session.socket);
        co_return co_await prepare(session);
    }
    if (const auto* activation = std::get_if<HelperRequest::Activate>(&request.kind)) {
        if (!prepared) co_return co_await reply_invalid_state(session.socket);
        co_return co_await activate(session, activation->activation);
    }
    if (const auto* relays = std::get_if<HelperRequest::AddRelays>(&request.kind)) {
        if (!active) co_return co_await reply_invalid_state(session.socket);
        co_return co_await add_relays(session, relays->relays);
    }
    if (std::holds_alternative<HelperRequest::Release>(request.kind)) co_return co_await release(session);
    // Whatever is left is answered as a status query, so a new request kind needs its own branch
    // above.
    co_return co_await status(session);
}

// The rate limit: a fixed window of kRateWindow; true once this record is
// one too many.
bool over_rate_limit(HelperSession& session) {
    const Instant now = session.clock().now();
    // A record exactly kRateWindow after the window's start already opens a new window, in which
    // it is number 1.
    if (now - session.rate_window_start >= kRateWindow) {
        session.rate_window_start = now;
        session.rate_count = 1;
    } else if (session.rate_count < std::numeric_limits<std::uint32_t>::max()) {
        // Stops at the largest value instead of wrapping to 0, which would let records through
        // again.
        ++session.rate_count;
    }
    // Record number kMaxRecordsPerWindow still passes; the next one in the same window is refused.
    return session.rate_count > kMaxRecordsPerWindow;
}

Task<ReplyOutcome> handle_record(HelperSession& session, std::size_t length) {
    // Counted from the record's arrival, not from its reply, and renewed in every state, so that a
    // Release returns to Idle with a fresh deadline.
    session.idle_deadline = session.clock().now() + kRecordGap;
    // Checked before decoding, so a record over the limit costs no parsing.
    if (over_rate_limit(session)) {
        co_await reply(session, new_failed_reply(HelperFailureKind::RateLimited, kRateLimitedText));
        co_return ReplyOutcome::EndSession;
    }
    // Only the received bytes are passed on; the rest of the buffer is zero filling and would be
    // read as part of the message.
    auto request = protocol::read_helper_message(std::span<const std::uint8_t>(session.buffer.data(), length));
    if (!request) {
        co_await reply(session,
                       new_failed_reply_owned(HelperFailureKind::InvalidRequest, errors::to_string(request.error())));
        co_return ReplyOutcome::EndSession;
    }
    co_return co_await dispatch(session, *request);
}

// The monitor of the active Home connection ended: undo the connection and
// tell the caller why; the session goes on, Idle.
Task<ReplyOutcome> monitor_ended(HelperSession& session, const ServiceError& error) {
    KLOG_WARN(kTarget, "Home helper session ended", field("error", errors::to_string(error)));
    // The connection is undone before the caller is told, so the claim is already free when the
    // reply arrives. A cleanup error is only logged; the reply carries the monitor's error.
    auto released = co_await release_home_connection(session);
    if (!released) {
        KLOG_ERROR(kTarget, "Home helper session cleanup failed",
                   field("cleanup", errors::to_string(released.error())));
    }
    co_return co_await reply_failure(session, error);
}

Task<ReplyOutcome> deadline_reached(HelperSession& session) {
    // An Idle caller that stayed silent gets no reply, and its session simply ends. An Active slot
    // does not come here, since its wait has no deadline.
    if (!std::holds_alternative<PreparedSlot>(session.slot)) co_return ReplyOutcome::EndSession;
    // Drops the preflight and the claim before Expired is sent, so the connection is free again by
    // the time the caller reads it.
    session.slot = IdleSlot{};
    // The old value dates from the last record, before the activation window ran; a new one gives
    // the caller a full gap to Prepare again.
    session.idle_deadline = session.clock().now() + kRecordGap;
    co_return co_await reply(session, new_failed_reply(HelperFailureKind::Expired, kExpiredText));
}

Task<ReplyOutcome> receive_failed(HelperSession& session, const ServiceError& error) {
    const std::string text = errors::to_string(error);
    KLOG_WARN(kTarget, "Home helper refused a malformed client message", field("error", text));
    // The reply is only an attempt, since the receive may have failed because the connection is
    // broken; the session ends either way.
    co_await reply(session, new_failed_reply(HelperFailureKind::InvalidRequest, text));
    co_return ReplyOutcome::EndSession;
}

// Takes the event by value, so the errors handed on by reference live in this frame until the
// handler is done.
Task<ReplyOutcome> handle_event(HelperSession& session, SessionEvent event) {
    if (auto* ended = std::get_if<SessionEvent::MonitorEnded>(&event.kind)) {
        co_return co_await monitor_ended(session, ended->error);
    }
    if (std::holds_alternative<SessionEvent::DeadlineReached>(event.kind)) co_return co_await deadline_reached(session);
    if (auto* record = std::get_if<SessionEvent::Record>(&event.kind)) {
        co_return co_await handle_record(session, record->length);
    }
    if (auto* failed = std::get_if<SessionEvent::ReceiveFailed>(&event.kind)) {
        co_return co_await receive_failed(session, failed->error);
    }
    co_return ReplyOutcome::EndSession;  // cancelled, or the caller closed
}

}  // namespace

Task<void> serve_session(records::HelperSocket socket, std::shared_ptr<ServiceSharedState> shared, SessionSlot slot,
                         CancellationToken cancellation) {
    const Instant start = shared->clock->now();
    // The values follow the field order of HelperSession. shared is copied, not moved, because the
    // session counter is read through it further down the same list; fetch_add gives each session
    // its own id.
    HelperSession session{std::move(socket),
                          shared,
                          std::move(cancellation),
                          slot.uid(),
                          shared->session_counter.fetch_add(1),
                          start + kFirstRecordWait,
                          start,
                          0,
                          {},
                          IdleSlot{}};
    for (;;) {
        auto event = co_await wait_session_event(session);
        // While a handler runs nothing else is awaited, so a cancellation that comes meanwhile
        // takes effect at the next wait.
        const ReplyOutcome handled = co_await handle_event(session, std::move(event));
        if (handled == ReplyOutcome::EndSession) break;
    }
    // Reached after every EndSession, whatever the slot holds; for an Idle or Prepared slot it
    // succeeds without calling the backend.
    auto released = co_await release_home_connection(session);
    if (!released) {
        KLOG_ERROR(kTarget, "Home helper session cleanup failed", field("error", errors::to_string(released.error())));
    }
    // Comes last, so that a caller whose session ended on an error can still read the replies
    // queued for it.
    records::discard_unread_records(session.socket);
    // The slot, the socket and the shared reference go when this returns.
}

}  // namespace korvane::mesh_vpn::home_helper::server
