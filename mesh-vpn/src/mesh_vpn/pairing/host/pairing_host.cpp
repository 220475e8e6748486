/*
 * Keeps the state of one pairing invitation at a time and moves it from open, through comparison
 * and enrollment, to a final status. Device frames are checked, decoded and applied under the
 * state lock; an approval puts the pair identifier on the commit queue, whose consumer calls
 * `finish_pairing_enrollment` and then `report_pairing_outcome`. Changes raise a counter and wake
 * waiters once the lock is released. The pusher is one of them and sends the current status to the
 * responder, the device session last heard from. Where both locks are needed, the state lock comes
 * before the queue lock.
 */
#include "mesh_vpn/pairing/host/pairing_host.hpp"

#include <limits>
#include <utility>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/pairing/pairing_random.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::pairing::host {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using activity_log::PairingActivityLine;

namespace {

std::string client_field(std::string_view identity) {
    return identity::shorten_display_text(identity);
}

void log_client(logging::Level level, std::string_view message, std::string_view identity) {
    logging::log(kPairingHostLogTarget, level, message, logging::field("client", client_field(identity)));
}

std::unexpected<ServiceError> refuse(std::string_view text) {
    return std::unexpected(pairing_error_from_text(text));
}

// Fresh random values, never all zero.
std::expected<PairingId, ServiceError> fresh_pairing_id() {
    auto id = pairing_random_16();
    if (!id) return id;
    return check_pairing_id(*id);
}

std::expected<PairingKey, ServiceError> fresh_pairing_key() {
    auto key = pairing_random_32();
    if (!key) return key;
    return check_pairing_key(*key);
}

// A difference in a single field, even the expiry alone, makes it another session.
bool same_session(const PairingSessionRecord& a, const PairingSessionRecord& b) {
    return a.expiry == b.expiry && a.session_id == b.session_id && a.peer == b.peer && a.kind == b.kind &&
           a.context == b.context && a.registration == b.registration;
}

PairingStatus expired_status() {
    return PairingStatus{PairingStatus::Expired{}};
}

// Ends the invitation and any pairing under it.
void clear_invitation(HostPairingState& state, PairingStatus last) {
    // The responder is kept, so the device can still be told `last_status` by the pusher or in
    // answer to a late request; opening a new invitation clears it.
    state.invitation.reset();
    state.pairing.reset();
    state.enrolling = false;
    state.queued = false;
    state.last_status = std::move(last);
    // Watchers take a higher counter as a new status; without this step the pusher would treat the
    // final status as already sent.
    ++state.change_counter;
}

// Whether the deadline ended the invitation.
bool expire_pairing(HostPairingState& state, Instant now) {
    // The deadline itself already counts as past. During enrollment the deadline has no effect.
    if (!state.invitation || state.enrolling || now < state.deadline) return false;
    logging::log(kPairingHostLogTarget, logging::Level::info, "Home pairing code expired");
    clear_invitation(state, expired_status());
    return true;
}

void replace_pairing_responder(HostPairingState& state, std::string_view sender, const PairingSessionRecord& record,
                               const std::shared_ptr<PairingSession>& live, const PairingId& pair_id) {
    if (state.responder && state.responder->identity == sender && !same_session(state.responder->session, record))
        log_client(logging::Level::info, "Home pairing device continued on a new secure session", sender);
    // The new value is built completely before it is assigned, so `pair_id` may refer to the
    // responder being replaced, as it does in the approve, reject and cancel paths.
    state.responder = PairingResponder{std::string(sender), record, live, pair_id};
}

void fail_pairing(HostPairingState& state, const ServiceError& error) {
    logging::log(kPairingHostLogTarget, logging::Level::warn, "Home pairing enrollment could not be queued",
                 logging::field("error", errors::to_string(error)));
    clear_invitation(state, PairingStatus{PairingStatus::Failed{0}});
}

// Holds references into the locked state and the caller's arguments, so it must not outlive the
// lock scope in `handle_pairing_request`.
struct RequestContext {
    PairingHost& host;
    PairingSessionLink& link;
    HostPairingState& state;
    std::string_view sender;
    const PairingSessionRecord& record;
    const std::shared_ptr<PairingSession>& live;
    Instant now;
};

using Answer = std::expected<PairingMessage, ServiceError>;

// Starts the pairing, or repeats the challenge for a request already accepted. A stale or foreign
// invitation is answered with the expired status, while a wrong secret is an error and leaves the
// invitation open.
Answer begin_pairing(RequestContext& c, const PairingMessage::Begin& begin) {
    auto& state = c.state;
    if (!state.invitation || begin.host_identity != state.invitation->host_identity ||
        !pairing_values_equal(begin.invitation_id, state.invitation->invitation_id)) {
        log_client(logging::Level::warn, "Home pairing request used a code that is no longer valid", c.sender);
        return PairingMessage{expired_status()};
    }
    if (!pairing_values_equal(begin.secret, state.invitation->secret)) return refuse(kInvitationInvalidText);

    bool created = false;
    // What can fail runs before `state.pairing` is assigned, so an error here leaves the
    // invitation without a half-made pairing and the device can begin again.
    if (!state.pairing) {
        auto pair_id = fresh_pairing_id();
        if (!pair_id) return std::unexpected(pair_id.error());
        auto host_nonce = fresh_pairing_key();
        if (!host_nonce) return std::unexpected(host_nonce.error());
        auto digest = pairing_transcript_digest(*state.invitation, c.sender, begin.client_name, begin.client_nonce,
                                                *pair_id, *host_nonce);
        if (!digest) return std::unexpected(digest.error());
        // The old peer session is dropped before the pairing is recorded; if that fails, there is
        // no pairing.
        if (auto dropped = c.link.invalidate_host_peer_session(c.sender); !dropped)
            return std::unexpected(dropped.error());
        state.pairing = HostPairing{std::string(c.sender), begin.client_name, digest->code,   *pair_id,
                                    begin.client_nonce,    *host_nonce,       digest->digest, false};
        state.queued = false;
        created = true;
    } else {
        const auto& pairing = *state.pairing;
        // A repeat must match in sender, nonce and name. It gets the same pair identifier, host
        // nonce and digest again. The same device with a new nonce counts as another request and
        // is told the code has expired.
        const bool same_request = pairing.client_identity == c.sender &&
                                  pairing_values_equal(pairing.client_nonce, begin.client_nonce) &&
                                  pairing.client_name == begin.client_name;
        if (!same_request) {
            log_client(logging::Level::warn, "Home pairing code was already used by another device", c.sender);
            return PairingMessage{expired_status()};
        }
        // True when there is nothing to replace: no responder yet, a responder of another pairing,
        // or the same session as before. Otherwise the device has come back on a new session, and
        // its old peer session is dropped first.
        const bool on_responder_session = !state.responder || state.responder->pair_id != pairing.pair_id ||
                                          same_session(state.responder->session, c.record);
        if (!on_responder_session) {
            if (auto dropped = c.link.invalidate_host_peer_session(c.sender); !dropped)
                return std::unexpected(dropped.error());
        }
    }
    // The pairing cannot outlast the session that carries it. With 300 seconds left on the
    // invitation and 120 on the session, the deadline moves to 120 seconds from now; a longer
    // session does not extend it.
    if (c.record.expiry < state.deadline) state.deadline = c.record.expiry;
    if (!state.pairing) return refuse(kComparisonUnavailableText);

    const auto& pairing = *state.pairing;
    PairingMessage answer{PairingMessage::Challenge{begin.invitation_id, pairing.pair_id, pairing.host_nonce,
                                                    pairing.digest, millis_until(state.deadline, c.now)}};
    // A repeated request leaves the counter alone and so wakes no watcher.
    if (created) {
        log_client(logging::Level::info, "Home pairing comparison started", c.sender);
        ++state.change_counter;
    }
    replace_pairing_responder(state, c.sender, c.record, c.live, pairing.pair_id);
    return answer;
}

// Handles both decisions: a digest means approve, a null pointer means reject.
Answer commit_pairing_decision(RequestContext& c, const PairingId& pair_id, const PairingKey* approved_digest) {
    auto& state = c.state;
    // Only the device last recorded as responder may decide, and only for its own pairing; others
    // are told the pairing expired, with no change to the state.
    if (!state.responder || state.responder->identity != c.sender || state.responder->pair_id != pair_id) {
        log_client(logging::Level::warn, "Home pairing decision does not belong to the current pairing", c.sender);
        return PairingMessage{expired_status()};
    }
    // Done before the checks below, so later pushes use the session this decision came on, even if
    // the invitation has ended.
    replace_pairing_responder(state, c.sender, c.record, c.live, state.responder->pair_id);
    // A late decision learns how the invitation ended: a device that repeats its approval after
    // enrollment gets the paired status.
    if (!state.invitation) return PairingMessage{state.last_status};
    if (!state.pairing || state.pairing->pair_id != pair_id) return PairingMessage{expired_status()};

    if (approved_digest) {
        // A digest mismatch is refused without ending the pairing.
        if (!pairing_values_equal(*approved_digest, state.pairing->digest)) return refuse(kTranscriptChangedText);
        // A repeated approval skips this block, so the pairing is queued once, and simply gets the
        // current status.
        if (!state.enrolling && !state.pairing->client_approved) {
            state.pairing->client_approved = true;
            log_client(logging::Level::info, "Home pairing approved on the device", c.sender);
            // If the commit cannot be queued, the invitation ends as failed with code 0.
            // `state.pairing` is empty after that, and the answer below carries the failure.
            if (auto queued = queue_pairing_commit(c.host, state); !queued) fail_pairing(state, queued.error());
            ++state.change_counter;
        }
    } else if (!state.enrolling) {
        log_client(logging::Level::info, "Home pairing declined on the device", c.sender);
        clear_invitation(state, PairingStatus{PairingStatus::Rejected{}});
    }
    return PairingMessage{pairing_status_snapshot(state, c.now).status};
}

Answer cancel_pairing(RequestContext& c, const PairingMessage::Cancel& cancel) {
    auto& state = c.state;
    if (!state.responder || state.responder->identity != c.sender) return PairingMessage{expired_status()};
    replace_pairing_responder(state, c.sender, c.record, c.live, state.responder->pair_id);
    // Matched by invitation rather than pair identifier. A cancel for another invitation, or one
    // that arrives during enrollment, only gets the current status.
    if (state.invitation && state.invitation->invitation_id == cancel.invitation_id && !state.enrolling) {
        log_client(logging::Level::info, "Home pairing cancelled on the device", c.sender);
        clear_invitation(state, PairingStatus{PairingStatus::Rejected{}});
    }
    return PairingMessage{pairing_status_snapshot(state, c.now).status};
}

Answer dispatch_pairing_request(RequestContext& c, const PairingMessage& message) {
    if (const auto* begin = std::get_if<PairingMessage::Begin>(&message.value)) return begin_pairing(c, *begin);
    if (const auto* approve = std::get_if<PairingMessage::Approve>(&message.value))
        return commit_pairing_decision(c, approve->pair_id, &approve->digest);
    if (const auto* reject = std::get_if<PairingMessage::Reject>(&message.value))
        return commit_pairing_decision(c, reject->pair_id, nullptr);
    if (const auto* cancel = std::get_if<PairingMessage::Cancel>(&message.value)) return cancel_pairing(c, *cancel);
    // Reached by messages that decode properly but are not requests, such as a challenge.
    return refuse(kNotPairingRequestText);
}

struct HandledRequest {
    std::string request;
    PairingMessage answer;
};

std::expected<HandledRequest, ServiceError> handle_pairing_request(PairingHost& host, PairingSessionLink& link,
                                                                   std::string_view sender,
                                                                   const PairingSessionRecord& record, ByteView frame) {
    // The live-session check comes before decoding, so a frame from a sender without a live
    // session is refused unread. Both steps run before the state lock is taken.
    auto live = link.find_live_home_session(sender, record);
    if (!live) return std::unexpected(live.error());
    auto message = decode_pairing_frame(frame);
    if (!message) return std::unexpected(message.error());

    Answer answer;
    bool changed = false;
    {
        auto locked = lock_pairing_state(host);
        const auto before = locked.state.change_counter;
        const auto now = host.clock()->now();
        // Expiry runs first, so a request that arrives after the deadline already meets the ended
        // invitation.
        const bool expired = expire_pairing(locked.state, now);
        RequestContext context{host, link, locked.state, sender, record, *live, now};
        answer = dispatch_pairing_request(context, *message);
        changed = expired || locked.state.change_counter != before;
    }
    // Waiters are woken before the error return, because a refused request may still have expired
    // the invitation. The lock is free by now.
    if (changed) host.changes().notify_waiters();
    if (!answer) return std::unexpected(answer.error());
    return HandledRequest{std::string(pairing_message_name(*message)), std::move(*answer)};
}

}  // namespace

PairingHost::PairingHost(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), activity_(clock_) {}

std::shared_ptr<PairingHost> new_pairing_host(std::shared_ptr<Clock> clock) {
    return std::make_shared<PairingHost>(std::move(clock));
}

// The returned object carries both the lock and the reference; the state may be used only while
// that object lives.
LockedPairingState lock_pairing_state(PairingHost& host) {
    return LockedPairingState{std::unique_lock(host.state_mutex_), host.state_};
}

// Rounds down: 1.9 ms left gives 1, and a deadline that is reached or past gives 0 rather than a
// negative number turned into a huge unsigned one.
std::uint64_t millis_until(Instant deadline, Instant now) {
    if (deadline <= now) return 0;
    const auto left = deadline - now;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (millis < 0) return 0;
    return static_cast<std::uint64_t>(millis);
}

std::uint64_t millis_until(const Clock& clock, Instant deadline) {
    return millis_until(deadline, clock.now());
}

// Without an invitation the last status stands; with one but no pairing it is inviting, otherwise
// comparing. The counter is copied along with the status, so the caller must hold the state lock
// for the two to match.
PairingStatusSnapshot pairing_status_snapshot(const HostPairingState& state, Instant now) {
    PairingStatusSnapshot snapshot{state.last_status, state.change_counter};
    if (!state.invitation) return snapshot;
    const auto remaining = millis_until(state.deadline, now);
    if (!state.pairing) {
        snapshot.status = PairingStatus{PairingStatus::Inviting{state.invitation->invitation_id, remaining}};
        return snapshot;
    }
    const auto& pairing = *state.pairing;
    // The fixed `true` precedes the device's own approval, the only one of the two that varies
    // here.
    snapshot.status = PairingStatus{PairingStatus::Comparing{
        pairing.code, state.invitation->invitation_id, pairing.pair_id, pairing.client_identity, pairing.client_name,
        pairing.digest, true, pairing.client_approved, remaining}};
    return snapshot;
}

std::optional<Instant> next_pairing_deadline(PairingHost& host) {
    auto locked = lock_pairing_state(host);
    // None tells the pusher to wait without a timer, either because nothing is open or because
    // enrollment has suspended the deadline.
    if (!locked.state.invitation || locked.state.enrolling) return std::nullopt;
    return locked.state.deadline;
}

void install_pairing_commit_queue(PairingHost& host, std::optional<runtime::mpsc::Sender<PairingId>> sender) {
    // Declared outside the lock scope so that the old sender is destroyed only after the queue
    // lock is released.
    std::optional<runtime::mpsc::Sender<PairingId>> previous;
    {
        std::lock_guard lock(host.queue_mutex_);
        previous = std::exchange(host.commit_queue_, std::move(sender));
    }
}

// Called with the state lock held; takes the queue slot's lock after it.
std::expected<void, ServiceError> queue_pairing_commit(PairingHost& host, HostPairingState& state) {
    // No approved pairing, or one already queued, counts as success with nothing sent.
    if (!state.pairing || !state.pairing->client_approved || state.queued) return {};
    std::lock_guard lock(host.queue_mutex_);
    if (!host.commit_queue_) return refuse(kCommitUnavailableText);
    // `try_send` does not wait, which matters with both locks held. A failed send leaves `queued`
    // false, and the approval that led here then ends the pairing as failed.
    if (auto sent = host.commit_queue_->try_send(state.pairing->pair_id); !sent) return refuse(kCommitBusyText);
    state.queued = true;
    return {};
}

std::expected<Bytes, ServiceError> handle_pairing_frame(PairingHost& host, PairingSessionLink& link,
                                                        std::string_view sender, const PairingSessionRecord& record,
                                                        ByteView frame) {
    auto handled = handle_pairing_request(host, link, sender, record, frame);
    // The activity log follows the encoded result: an answer that was reached but could not be
    // encoded is recorded as refused.
    std::expected<Bytes, ServiceError> encoded =
        handled ? encode_pairing_frame(handled->answer)
                : std::expected<Bytes, ServiceError>(std::unexpected(handled.error()));
    if (encoded)
        log_pairing_activity(host, sender,
                             PairingActivityLine{PairingActivityLine::Answered{
                                 handled->request, std::string(pairing_message_name(handled->answer))}});
    else
        log_pairing_activity(host, sender, PairingActivityLine{PairingActivityLine::Refused{encoded.error()}});
    return encoded;
}

// Called with a pair identifier to turn an approved pairing into an enrollment record. It succeeds
// at most once per pairing, since `enrolling` blocks a second call.
std::expected<PairingEnrollmentRecord, ServiceError> finish_pairing_enrollment(PairingHost& host,
                                                                               PairingSessionLink& link,
                                                                               const PairingId& pair_id) {
    std::expected<PairingEnrollmentRecord, ServiceError> result;
    bool changed = false;
    {
        auto locked = lock_pairing_state(host);
        auto& state = locked.state;
        const auto before = state.change_counter;
        expire_pairing(state, host.clock()->now());
        // The checks sit in a lambda so that each refusal still reaches the counter comparison and
        // the wake-up below, which an expiry just above may require.
        result = [&]() -> std::expected<PairingEnrollmentRecord, ServiceError> {
            if (!state.responder) return refuse(kEndpointUnavailableText);
            if (!state.responder->live || !state.responder->live->transport_running())
                return refuse(kTransportStoppedText);
            // The session may have ended since the device's approval, so it is checked again. This
            // call into the link runs under the state lock.
            if (auto live = link.check_live_home_session(state.responder->identity, state.responder->session); !live)
                return std::unexpected(live.error());
            if (!state.invitation) return refuse(kPairingExpiredText);
            if (!state.pairing) return refuse(kComparisonMissingText);
            // An identifier from the queue can be out of date, for instance when a newer pairing
            // has taken the place of the one it names.
            if (state.pairing->pair_id != pair_id || !state.pairing->client_approved || state.enrolling)
                return refuse(kApprovalsIncompleteText);
            // From here expiry, cancellation and rejection have no effect; only a reported outcome
            // or a new invitation ends the pairing.
            state.enrolling = true;
            log_client(logging::Level::info, "Home pairing confirmed on the connecting device; enrolling the device",
                       state.pairing->client_identity);
            ++state.change_counter;
            return PairingEnrollmentRecord{state.pairing->client_identity, state.pairing->client_name, state.deadline};
        }();
        changed = state.change_counter != before;
    }
    if (changed) host.changes().notify_waiters();
    return result;
}

std::optional<PairingOutcome> PairingOutcome::from_enrollment_code(std::uint8_t code) {
    // 0xFF is success and 0 to `kMaxPairingFailure` are failures; codes between them give no
    // outcome.
    if (code == 0xFF) return success();
    if (code <= kMaxPairingFailure) return failed(code);
    return std::nullopt;
}

// Returns false, with the state unchanged, for an outcome that does not fit the current pairing.
bool report_pairing_outcome(PairingHost& host, const PairingId& pair_id, PairingOutcome outcome) {
    {
        auto locked = lock_pairing_state(host);
        auto& state = locked.state;
        if (!state.invitation || !state.pairing || state.pairing->pair_id != pair_id) return false;
        // Success needs an enrollment under way, whereas a failure may also be reported before one
        // has started.
        if (!outcome.failure && !state.enrolling) return false;
        if (outcome.failure && *outcome.failure > kMaxPairingFailure) return false;
        // Copied because `clear_invitation` below destroys the pairing that holds it.
        const auto client = state.pairing->client_identity;
        PairingStatus last;
        if (!outcome.failure) {
            log_client(logging::Level::info, "Home pairing completed", client);
            last = PairingStatus{PairingStatus::Paired{state.home_display_name, pair_id, client}};
        } else {
            logging::log(kPairingHostLogTarget, logging::Level::warn, "Home pairing failed",
                         logging::field("client", client_field(client)),
                         logging::field("failure", static_cast<unsigned>(*outcome.failure)));
            last = PairingStatus{PairingStatus::Failed{*outcome.failure}};
        }
        clear_invitation(state, std::move(last));
    }
    host.changes().notify_waiters();
    return true;
}

std::expected<std::string, ServiceError> open_pairing_invitation(PairingHost& host, std::string_view host_identity,
                                                                 Duration lifetime) {
    // The identifiers and the code are made before the lock is taken, so a failure here leaves an
    // earlier invitation open and untouched.
    auto invitation_id = fresh_pairing_id();
    if (!invitation_id) return std::unexpected(invitation_id.error());
    auto secret = fresh_pairing_key();
    if (!secret) return std::unexpected(secret.error());
    PairingInvitation invitation{std::string(host_identity), *invitation_id, *secret, 0};
    auto code = write_pairing_code(invitation);
    if (!code) return std::unexpected(code.error());
    {
        auto locked = lock_pairing_state(host);
        auto& state = locked.state;
        // An earlier invitation ends as expired, even during enrollment. This has to come before
        // the new one is stored, or it would clear that one.
        clear_invitation(state, expired_status());
        state.invitation = std::move(invitation);
        state.deadline = host.clock()->now() + lifetime;
        // The earlier device's session answers nothing of the new invitation.
        state.responder.reset();
    }
    logging::log(
        kPairingHostLogTarget, logging::Level::info, "Home pairing invitation opened",
        logging::field("lifetime_seconds", std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
    host.changes().notify_waiters();
    return code;
}

namespace {

// Copies taken under the lock, so the push can encode and wait on the send without holding it.
struct PushCopy {
    std::optional<PairingResponder> responder;
    PairingStatusSnapshot snapshot;
};

struct PushResult {
    bool stopped = false;
    // The change counter of the status last sent.
    std::optional<std::uint64_t> sent;
};

// One push of the current status, unless the status of this change
// counter was sent already (a wake-up by the expiry the last push itself
// ran).
runtime::Task<PushResult> push_pairing_status(std::shared_ptr<PairingHost> host,
                                              std::shared_ptr<PairingSessionLink> link, runtime::CancellationToken stop,
                                              std::optional<std::uint64_t> sent) {
    PushCopy copy;
    bool expired = false;
    {
        auto locked = lock_pairing_state(*host);
        const auto now = host->clock()->now();
        expired = expire_pairing(locked.state, now);
        copy.responder = locked.state.responder;
        copy.snapshot = pairing_status_snapshot(locked.state, now);
    }
    if (expired) host->changes().notify_waiters();
    PushResult result{false, sent};
    // An empty `sent` equals no counter, so the first push is not skipped. The early returns from
    // here on leave `sent` as it was, and the next wake-up tries the same status again.
    if (sent == copy.snapshot.change_counter || !copy.responder) co_return result;
    auto session = copy.responder->live;
    if (!session || !session->transport_running()) co_return result;
    if (auto live = link->check_live_home_session(copy.responder->identity, copy.responder->session); !live)
        co_return result;
    auto frame = encode_pairing_frame(PairingMessage{copy.snapshot.status});
    if (!frame) co_return result;
    auto stopped = stop.cancelled();
    auto send = link->send_mesh_message_to_session(std::move(session), std::move(*frame));
    // Raced against the stop so that a slow send cannot hold up the pusher's end.
    auto woke = co_await runtime::select(std::move(stopped), std::move(send));
    if (woke.index() == 0) {
        result.stopped = true;
    } else if (std::get<1>(woke)) {
        // Records the counter of the copied status, not the current one. If 7 was sent while the
        // state moved on to 8, the next round sees 8 differ from 7 and pushes.
        result.sent = copy.snapshot.change_counter;
    }
    // A failed send is dropped: the next change or deadline pushes again.
    co_return result;
}

}  // namespace

runtime::Task<void> run_pairing_status_pusher(std::shared_ptr<PairingHost> host,
                                              std::shared_ptr<PairingSessionLink> link,
                                              runtime::CancellationToken stop) {
    // Registered before the deadline is read, so a change in between still
    // wakes the wait below.
    auto subscription = host->changes().subscribe();
    std::optional<std::uint64_t> sent;
    // Each round waits first and pushes afterwards, so nothing is sent at the start until a change
    // or the deadline.
    for (;;) {
        if (stop.is_cancelled()) co_return;
        // Read anew each round, because a request can shorten the deadline and a new invitation or
        // an enrollment can replace or suspend it.
        const auto deadline = next_pairing_deadline(*host);
        auto stopped = stop.cancelled();
        auto changed = subscription.wait();
        std::size_t woke = 0;
        if (deadline) {
            auto due = host->clock()->sleep_until(*deadline);
            auto raced = co_await runtime::random_select(std::move(stopped), std::move(changed), std::move(due));
            woke = raced.index();
        } else {
            auto raced = co_await runtime::random_select(std::move(stopped), std::move(changed));
            woke = raced.index();
        }
        // Index 0 is the stop; a change and the deadline both lead to the same push, which runs
        // the expiry itself.
        if (woke == 0) co_return;
        // The next wait registers before the push reads the state: a change
        // made after that reading, even while the frame is on its way, is
        // pushed in turn.
        subscription = host->changes().subscribe();
        auto push = push_pairing_status(host, link, stop, sent);
        const auto pushed = co_await std::move(push);
        if (pushed.stopped) co_return;
        sent = pushed.sent;
    }
}

}  // namespace korvane::mesh_vpn::pairing::host
