/*
 * Runs one pairing attempt from the client side, from starting a relay client to posting the final
 * outcome. `start_pairing_client` creates the two queues and the token, spawns
 * `run_pairing_client` and returns a handle holding the opposite ends. That coroutine starts the
 * relay client, hands it to a `PairingExchange` by reference and shuts it down before it reports.
 * The exchange is a single loop that selects over timers, queues and the token, so its state
 * changes in one handler at a time and has no locks. Handlers steer the loop through
 * `comparison_`, `pending_` and the deadlines, and end it by returning a non-empty `Step`.
 */
#include "mesh_vpn/pairing/client/pairing_client.hpp"

#include <algorithm>
#include <utility>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/client/pairing_relay.hpp"
#include "mesh_vpn/pairing/pairing_random.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::pairing::client {

namespace rt = platform::runtime;
using platform::logging::field;
using Instant = rt::Instant;

namespace {

ServiceError protocol_error(std::string_view text) {
    return pairing_error_from_text(text);
}

// A wait that never completes: the place of a branch that is not watched.
rt::Task<void> never() {
    // The token lives in this coroutine's frame and is handed to nobody, so nothing can cancel it
    // and the wait below cannot finish.
    rt::CancellationToken unused;
    rt::Task<void> waiting = unused.cancelled();
    co_await std::move(waiting);
}

// Holds the receiver by reference for as long as the task exists, so the receiver must outlive the
// task. An empty result means that no further decision will come; `on_decision` treats it as a
// cancellation.
rt::Task<std::optional<PairingDecision>> next_decision(rt::mpsc::Receiver<PairingDecision>& decisions) {
    rt::Task<std::optional<PairingDecision>> receiving = decisions.receive();
    co_return co_await std::move(receiving);
}

rt::Task<std::optional<mesh::EngineMessage>> next_message(rt::mpsc::Receiver<mesh::EngineMessage>& incoming) {
    rt::Task<std::optional<mesh::EngineMessage>> receiving = incoming.receive();
    co_return co_await std::move(receiving);
}

// "no more waiting": the exchange goes on with its loop.
using Step = std::optional<PairingExchangeResult>;

// The three helpers below build the three kinds of result: a final update to post, a quiet end
// with nothing to post, and a fault. `ended` fills the inner optional, `cancelled` leaves it empty
// inside a successful result, and `failed` takes the error side.
PairingExchangeResult ended(PairingUpdate::Value value) {
    return std::optional<PairingUpdate>(PairingUpdate{std::move(value)});
}
PairingExchangeResult cancelled() {
    return std::optional<PairingUpdate>{};
}
PairingExchangeResult failed(std::string_view text) {
    return std::unexpected(protocol_error(text));
}

// State of one exchange, meant for a single `run()`. It has two phases, divided by `comparison_`:
// before it is set the client repeats Begin and the no-answer deadline applies; afterwards it
// waits for the user and then repeats Approve or Reject.
class PairingExchange {
public:
    // `host_` is computed from `in_`, not from the moved-from `inputs`. This relies on `in_` being
    // declared before `host_`, because members are initialised in declaration order.
    explicit PairingExchange(PairingExchangeInputs inputs)
        : in_(std::move(inputs)), host_(identity::shorten_display_text(in_.invitation.host_identity)) {}

    rt::Task<PairingExchangeResult> run() {
        // The client nonce.
        auto nonce = in_.random ? in_.random() : pairing_random_32();
        // A nonce that cannot be drawn, or that the key check below refuses, ends the exchange
        // before anything is sent.
        if (!nonce) co_return std::unexpected(std::move(nonce.error()));
        auto checked = check_pairing_key(*nonce);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        // Kept for the whole exchange: Begin carries it to the host, and `on_challenge` feeds the
        // same value into the transcript. A new nonce on a resend would make the digests differ.
        nonce_ = *checked;
        pending_ = PairingMessage{PairingMessage::Begin{in_.invitation.host_identity, in_.invitation.invitation_id,
                                                        in_.invitation.secret, nonce_, in_.client_name}};
        const Instant start = in_.clock.now();
        // A resend time equal to the start makes the first round send Begin at once, through the
        // same path as later repeats.
        resend_at_ = start;
        pairing_deadline_ = start + kPairingDeadline;
        no_answer_deadline_ = start + kPairingNoAnswerDeadline;
        KLOG_INFO(kPairingClientLogTarget, "Home pairing request sent", field("host", host_));

        for (;;) {
            // Named first: g++ 12 mishandles temporaries in the awaited
            // expression.
            rt::Task<void> cancelled_wait = in_.cancellation.cancelled();
            rt::Task<void> deadline_wait = in_.clock.sleep_until(pairing_deadline_);
            // The waits are built anew in each round because `select` consumes them, and because
            // the deadlines, `comparison_` and `pending_` may have changed in the last handler.
            // Once a comparison exists the host has answered, so this limit is replaced by a wait
            // that never ends and the user can take longer than 45 s to compare codes.
            rt::Task<void> no_answer_wait = comparison_ ? never() : in_.clock.sleep_until(no_answer_deadline_);
            rt::Task<void> block_wait = wait_for_relay_block(in_.relay_access);
            rt::Task<std::optional<PairingDecision>> decision_wait = next_decision(in_.decisions);
            // With nothing pending there is nothing to repeat. This is the state between showing
            // the comparison and the user's decision.
            rt::Task<void> resend_wait = pending_ ? in_.clock.sleep_until(resend_at_) : never();
            rt::Task<std::optional<mesh::EngineMessage>> message_wait = next_message(in_.relay.incoming());
            auto woke = co_await rt::select(std::move(cancelled_wait), std::move(deadline_wait),
                                            std::move(no_answer_wait), std::move(block_wait), std::move(decision_wait),
                                            std::move(resend_wait), std::move(message_wait));
            // The index is the position of the argument in `select` above. Adding or moving a wait
            // means changing the numbers below and the `std::get<4>` and `std::get<6>` calls with
            // it.
            const std::size_t branch = woke.index();
            if (branch == 0) {
                rt::Task<PairingExchangeResult> stopping = on_cancelled();
                co_return co_await std::move(stopping);
            }
            if (branch == 1) co_return on_expired();
            if (branch == 2) {
                KLOG_WARN(kPairingClientLogTarget, "Home host did not answer the pairing request",
                          field("host", host_));
                co_return ended(PairingUpdate::Failed{kPairingHostUnreachable});
            }
            if (branch == 3) co_return on_relay_block();
            // An empty `Step` continues the loop. A `Step` that holds `cancelled()` is not empty,
            // although the optional inside its result is, so it does end the loop.
            Step step;
            if (branch == 4) {
                step = on_decision(std::move(std::get<4>(woke)));
            } else if (branch == 5) {
                rt::Task<Step> resending = resend();
                step = co_await std::move(resending);
            } else {
                step = on_message(std::move(std::get<6>(woke)));
            }
            if (step) co_return std::move(*step);
        }
    }

private:
    // Tells the host that the attempt is over, in terms it can match: by pair id once a challenge
    // was accepted, by invitation id before that. The farewell is best effort: a frame that cannot
    // be encoded is skipped, the send is cut off after 3 s, and its result does not change the
    // outcome.
    rt::Task<PairingExchangeResult> on_cancelled() {
        KLOG_INFO(kPairingClientLogTarget, "Home pairing cancelled on this device", field("host", host_));
        PairingMessage farewell = comparison_ ? PairingMessage{PairingMessage::Reject{comparison_->pair_id}}
                                              : PairingMessage{PairingMessage::Cancel{in_.invitation.invitation_id}};
        if (auto frame = encode_pairing_frame(farewell)) {
            rt::Task<std::expected<void, ServiceError>> farewell_send = in_.relay.send(std::move(*frame));
            auto sending = rt::timeout(in_.clock, kPairingCancelSendLimit, std::move(farewell_send));
            (void)co_await std::move(sending);
        }
        co_return cancelled();
    }

    PairingExchangeResult on_expired() {
        KLOG_WARN(kPairingClientLogTarget, "Home pairing expired before enrollment completed", field("host", host_));
        return ended(PairingUpdate::Expired{});
    }

    PairingExchangeResult on_relay_block() {
        KLOG_WARN(kPairingClientLogTarget, "Home pairing stopped: Korvane relays block this device",
                  field("host", host_));
        return ended(PairingUpdate::Failed{kPairingRelaysBlock});
    }

    // Posts an interim update without waiting, so that a slow reader cannot stall the timers.
    // Returns nothing on success; when the queue does not take the update, callers turn the
    // returned error into the end of the exchange.
    std::optional<ServiceError> offer(PairingUpdate::Value value) {
        if (!in_.events.try_send(PairingUpdate{std::move(value)})) return protocol_error(kConsumerUnavailableText);
        return std::nullopt;
    }

    // Applies the user's answer, which must name the pair now on screen. It sends nothing itself:
    // it replaces `pending_` and sets the resend time to now, so the next round sends at once. The
    // exchange then goes on until the host's final status or another end.
    Step on_decision(std::optional<PairingDecision> decision) {
        if (!decision) return cancelled();
        if (!comparison_) return failed(kCodeNotReadyText);
        const bool same_pair = pairing_values_equal(decision->pair_id, comparison_->pair_id);
        // A refusal needs only the matching pair id. An approval must also match the digest, since
        // it vouches for the exact transcript behind the displayed code.
        if (decision->decline & 1) {
            if (!same_pair) return failed(kDecisionMismatchText);
            KLOG_INFO(kPairingClientLogTarget, "Home pairing declined on this device", field("host", host_));
            pending_ = PairingMessage{PairingMessage::Reject{comparison_->pair_id}};
            resend_at_ = in_.clock.now();
            return std::nullopt;
        }
        if (!same_pair || !pairing_values_equal(decision->digest, comparison_->digest))
            return failed(kDecisionMismatchText);
        // A second approval, such as a double click, stops here, so it neither posts another
        // ApprovalSent nor disturbs the resend time.
        if (approved_) return std::nullopt;
        approved_ = true;
        KLOG_INFO(kPairingClientLogTarget, "Home pairing approved on this device", field("host", host_));
        // Approve stays pending even after it is delivered, and is repeated until the exchange
        // ends or a refusal replaces it. A Comparing status from the host does not stop it.
        pending_ = PairingMessage{PairingMessage::Approve{comparison_->pair_id, comparison_->digest}};
        resend_at_ = in_.clock.now();
        if (auto refused = offer(PairingUpdate::ApprovalSent{})) return std::unexpected(std::move(*refused));
        return std::nullopt;
    }

    // Sends the pending message once and sets the time of the next attempt. Decisions and incoming
    // messages are not watched meanwhile; they stay in their queues until the loop resumes.
    rt::Task<Step> resend() {
        if (!pending_) co_return failed(kRequestMissingText);
        auto frame = encode_pairing_frame(*pending_);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        // The send gives way to whatever ends the exchange meanwhile.
        rt::Task<void> cancelled_wait = in_.cancellation.cancelled();
        // The waits mirror the order used in `run()`, without the decision, resend and message
        // branches, so here index 4 is the finished send.
        rt::Task<void> deadline_wait = in_.clock.sleep_until(pairing_deadline_);
        rt::Task<void> no_answer_wait = comparison_ ? never() : in_.clock.sleep_until(no_answer_deadline_);
        rt::Task<void> block_wait = wait_for_relay_block(in_.relay_access);
        rt::Task<std::expected<void, ServiceError>> sending = in_.relay.send(std::move(*frame));
        auto woke = co_await rt::select(std::move(cancelled_wait), std::move(deadline_wait), std::move(no_answer_wait),
                                        std::move(block_wait), std::move(sending));
        const std::size_t branch = woke.index();
        if (branch == 0) co_return cancelled();
        if (branch == 1) co_return on_expired();
        if (branch == 2) {
            KLOG_WARN(kPairingClientLogTarget, "Home host could not be reached for pairing", field("host", host_));
            co_return ended(PairingUpdate::Failed{kPairingHostUnreachable});
        }
        if (branch == 3) co_return on_relay_block();
        // Sent or not, the message stays pending for the next round.
        if (auto& sent = std::get<4>(woke); !sent) {
            KLOG_WARN(kPairingClientLogTarget, "Home pairing message was not delivered; sending it again",
                      field("host", host_), field("error", errors::to_string(sent.error())));
        }
        // Counted from the end of the send, not from its start. If a send begins at 0 s and takes
        // 1 s, the next one is due at 4 s, so slow sends do not pile up.
        resend_at_ = in_.clock.now() + kPairingResendDelay;
        co_return std::nullopt;
    }

    // Filters what arrives before any of it can change state. Messages from other senders are
    // skipped, while a message under the host's identity that fails a later check ends the
    // exchange.
    Step on_message(std::optional<mesh::EngineMessage> message) {
        if (!message) return failed(kTransportClosedText);
        if (message->sender != in_.invitation.host_identity) return std::nullopt;
        if (!message->delivery.authenticated) return failed(kUnauthenticatedText);
        // A message may have waited in the queue while its session was replaced, so the session it
        // came with must still be the live one when it is handled.
        if (auto live = in_.relay.check_live_session(message->sender, message->delivery.session); !live)
            return std::unexpected(std::move(live.error()));
        auto decoded = decode_pairing_frame(message->payload);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        if (auto* challenge = std::get_if<PairingMessage::Challenge>(&decoded->value)) return on_challenge(*challenge);
        if (auto* status = std::get_if<PairingStatus>(&decoded->value)) return on_status(*status);
        // The frame decoded, but it is neither a challenge nor a status, the two kinds this side
        // accepts.
        return failed(kUnexpectedResponseText);
    }

    // Checks the host's challenge and, the first time, turns it into the comparison the user sees.
    // All checks come before any change of state, and they run for repeats as well.
    Step on_challenge(const PairingMessage::Challenge& challenge) {
        // Accepts 1 to 300000 ms. Zero would mean a pairing that is already over, and the upper
        // bound also keeps the conversion to a signed chrono duration in range.
        if (challenge.remaining_millis < 1 || challenge.remaining_millis > kMaxChallengeRemainingMillis ||
            !pairing_values_equal(challenge.invitation_id, in_.invitation.invitation_id))
            return failed(kChallengeInvalidText);
        // The digest is computed here from this device's own invitation, identity, name and nonce;
        // only the pair id and the host nonce come from the challenge. A match therefore shows
        // that both sides used the same values.
        auto transcript = pairing_transcript_digest(in_.invitation, in_.client_identity, in_.client_name, nonce_,
                                                    challenge.pair_id, challenge.host_nonce);
        if (!transcript) return std::unexpected(std::move(transcript.error()));
        if (!pairing_values_equal(transcript->digest, challenge.digest)) return failed(kTranscriptMismatchText);
        // A repeat of the challenge on screen changes nothing.
        if (comparison_) {
            if (pairing_values_equal(comparison_->pair_id, challenge.pair_id) &&
                pairing_values_equal(comparison_->digest, challenge.digest))
                return std::nullopt;
            // A different challenge, even one that passes the checks above, must not replace the
            // one on screen, or the user's approval could apply to a code they never compared.
            return failed(kChallengeChangedText);
        }
        const Instant now = in_.clock.now();
        // The host can only bring the deadline forward. With a start at 0 s and a challenge at 10
        // s, 120000 ms moves the deadline from 300 s to 130 s, while 300000 ms would give 310 s
        // and leaves it at 300 s. `remaining` below is then 120000 or 290000 ms.
        pairing_deadline_ = std::min(pairing_deadline_, now + std::chrono::milliseconds(challenge.remaining_millis));
        KLOG_INFO(kPairingClientLogTarget, "Home pairing comparison ready", field("host", host_));
        PairingComparison comparison{
            .host_identity = in_.invitation.host_identity,
            .client_identity = in_.client_identity,
            .client_name = in_.client_name,
            .code = transcript->code,
            .remaining = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(pairing_deadline_ - now),
                                  std::chrono::milliseconds(0)),
            .pair_id = challenge.pair_id,
            .digest = transcript->digest,
        };
        // The update gets a copy, because the original is kept in `comparison_` to check later
        // decisions and statuses against. A quick decision cannot overtake that assignment, since
        // decisions are read only in a later round of the loop.
        if (auto refused = offer(PairingUpdate::Comparison{comparison})) return std::unexpected(std::move(*refused));
        comparison_ = std::move(comparison);
        // The challenge answers Begin, so its repeats stop. `pending_` stays empty until the user
        // decides.
        pending_.reset();
        return std::nullopt;
    }

    // Handles the host's view of the pairing. Comparing is a progress report and keeps the loop
    // running when it matches; Paired, Rejected, Expired and Failed are final.
    Step on_status(const PairingStatus& status) {
        if (const auto* comparing = std::get_if<PairingStatus::Comparing>(&status.value)) {
            // There is nothing to compare with before a challenge was accepted, so an early report
            // is ignored and not treated as a fault.
            if (!comparison_) return std::nullopt;
            const bool same = pairing_values_equal(comparing->pair_id, comparison_->pair_id) &&
                              pairing_values_equal(comparing->digest, comparison_->digest) &&
                              comparing->client_identity == comparison_->client_identity &&
                              comparing->client_name == comparison_->client_name;
            if (!same) return failed(kStatusChangedText);
            return std::nullopt;
        }
        if (const auto* paired = std::get_if<PairingStatus::Paired>(&status.value)) {
            // The host's word alone does not complete a pairing: the user must have approved on
            // this device, and the status must name this client and the pair that was approved.
            // Without this check the window could be told Paired for something the user never
            // confirmed.
            if (!approved_ || paired->client_identity != in_.client_identity || !comparison_ ||
                !pairing_values_equal(paired->pair_id, comparison_->pair_id))
                return failed(kConsentMissingText);
            KLOG_INFO(kPairingClientLogTarget, "Home pairing completed", field("host", host_));
            return ended(PairingUpdate::Paired{in_.invitation.host_identity, paired->host_name});
        }
        if (std::holds_alternative<PairingStatus::Rejected>(status.value)) {
            KLOG_INFO(kPairingClientLogTarget, "Home pairing declined by the home host", field("host", host_));
            return ended(PairingUpdate::Declined{});
        }
        if (std::holds_alternative<PairingStatus::Expired>(status.value)) {
            KLOG_WARN(kPairingClientLogTarget, "Home pairing code is no longer valid", field("host", host_));
            return ended(PairingUpdate::Expired{});
        }
        if (const auto* failure = std::get_if<PairingStatus::Failed>(&status.value)) {
            KLOG_WARN(kPairingClientLogTarget, "Home pairing failed on the home host", field("host", host_),
                      field("failure", failure->failure));
            // The host's code is passed on unchanged. The client's own reasons start at 9, so they
            // stay distinct from host codes 0 to 6.
            return ended(PairingUpdate::Failed{failure->failure});
        }
        return failed(kUnexpectedResponseText);
    }

    // Holds references to the relay, the decision receiver, the event sender and the clock, so all
    // four must outlive the exchange.
    PairingExchangeInputs in_;
    std::string host_;
    PairingKey nonce_{};
    // Set once, by the first accepted challenge, and not cleared or replaced afterwards. Besides
    // holding the values to compare, its presence turns off the no-answer deadline and selects the
    // form of the farewell.
    std::optional<PairingComparison> comparison_;
    bool approved_ = false;
    // The one message being repeated: Begin, then nothing, then Approve or Reject. Assigning a new
    // one drops the old, and `resend_at_` matters only while this is set.
    std::optional<PairingMessage> pending_;
    Instant resend_at_{};
    Instant pairing_deadline_{};
    Instant no_answer_deadline_{};
};

}  // namespace

// Reads the current value before waiting, so a block that is already in force completes at once. A
// change may also be to false, hence the loop.
rt::Task<void> wait_for_relay_block(rt::watch::Receiver<bool>& relay_access) {
    for (;;) {
        if (relay_access.borrow()) co_return;
        rt::Task<std::expected<void, rt::RecvError>> changing = relay_access.changed();
        auto changed = co_await std::move(changing);
        if (!changed) {
            // The sender is gone, so the value can no longer change. Returning here would look
            // like a block to the `select` calls, so the wait is parked instead.
            auto forever = never();
            co_await std::move(forever);
        }
    }
}

rt::Task<PairingExchangeResult> run_pairing_exchange(PairingExchangeInputs inputs) {
    // `run()` works on this object through `this`. Keeping it in this coroutine's frame and
    // awaiting the task here keeps it alive until the exchange ends; returning the task itself
    // would leave it pointing at a destroyed object.
    PairingExchange exchange(std::move(inputs));
    auto running = exchange.run();
    co_return co_await std::move(running);
}

rt::Task<void> run_pairing_client(PairingClientInputs inputs) {
    std::shared_ptr<rt::Clock> clock = inputs.clock ? inputs.clock : rt::system_clock();
    // The child token lets this function stop the relay client after an ordinary end without
    // cancelling the caller's token, which is read below to tell a cancelled attempt from a failed
    // one.
    rt::CancellationToken relay_token = inputs.cancellation.child_token();
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    rt::watch::Receiver<bool> access = telemetry::subscribe_relay_access(*hub);
    const std::string client_identity = inputs.identity->text();

    // The caller's token reaches the start through the child token.
    PairingRelayStart start = inputs.start_relay ? inputs.start_relay : mesh_pairing_relay_start();
    // The host identity is copied, not moved, because the whole invitation is still needed when
    // the exchange inputs are built.
    PairingRelayRequest request{
        .identity = inputs.identity,
        .seed_relays = std::move(inputs.seed_relays),
        .host_identity = inputs.invitation.host_identity,
        .status_hub = hub,
        .cancellation = relay_token,
        .clock = clock,
    };
    auto starting = start(std::move(request));
    auto relay = co_await std::move(starting);
    if (!relay) {
        KLOG_WARN(kPairingClientLogTarget, "Home pairing could not reach the Korvane network",
                  field("error", errors::to_string(relay.error())));
        relay_token.cancel();
        // A start that fails because the caller cancelled is not reported as an unreachable host.
        if (!inputs.cancellation.is_cancelled())
            (void)inputs.events.try_send(PairingUpdate{PairingUpdate::Failed{kPairingHostUnreachable}});
        co_return;
    }
    // The start can succeed although the caller cancelled in the meantime. The relay client is
    // then running and has to be shut down before returning.
    if (inputs.cancellation.is_cancelled()) {
        relay_token.cancel();
        auto stopping = (*relay)->shutdown();
        co_await std::move(stopping);
        co_return;
    }

    // The relay, both queue ends and the clock are passed by reference and belong to this frame,
    // which stays alive while the exchange is awaited.
    PairingExchangeInputs exchange{
        .relay = **relay,
        .relay_access = std::move(access),
        .decisions = inputs.decisions,
        .events = inputs.events,
        .cancellation = inputs.cancellation,
        .invitation = std::move(inputs.invitation),
        .client_identity = client_identity,
        .client_name = std::move(inputs.client_name),
        .clock = *clock,
        .random = std::move(inputs.random),
    };
    auto exchanging = run_pairing_exchange(std::move(exchange));
    auto result = co_await std::move(exchanging);
    // The exchange is over, so nothing uses the relay any more. Cancelling, waiting for the
    // shutdown and destroying the object all come before the outcome is posted, so a reader that
    // sees the outcome can start a new attempt without this relay client still running.
    relay_token.cancel();
    auto stopping = (*relay)->shutdown();
    co_await std::move(stopping);
    relay->reset();

    std::optional<PairingUpdate> outcome;
    if (!result) {
        KLOG_WARN(kPairingClientLogTarget, "Home pairing could not be verified",
                  field("error", errors::to_string(result.error())));
        // Faults of every kind reach the window as reason 11, from a mismatched transcript to a
        // closed transport; the exact error goes only to the log.
        outcome = PairingUpdate{PairingUpdate::Failed{kPairingNotVerified}};
    } else {
        outcome = std::move(*result);
    }
    if (!outcome) co_return;  // cancelled: nothing to tell
    auto posting = inputs.events.send(std::move(*outcome));
    (void)co_await std::move(posting);
}

// Success means the decision was queued, not that it was accepted. A decision for the wrong pair
// is found later by `on_decision`, and the attempt then ends as not verified.
std::expected<void, ServiceError> PairingClientHandle::decide(PairingDecision decision) {
    if (!decisions_.try_send(decision)) return std::unexpected(protocol_error(kSessionBusyText));
    return {};
}

PairingClientHandle start_pairing_client(const rt::Handle& runtime, PairingInvitation invitation,
                                         std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                         std::string client_name, std::vector<std::string> seed_relays) {
    // The queue ends are crossed: the spawned attempt takes the event sender and the decision
    // receiver, and the handle keeps the event receiver and the decision sender.
    auto [event_sender, event_receiver] = rt::mpsc::channel<PairingUpdate>(kPairingQueueCapacity);
    auto [decision_sender, decision_receiver] = rt::mpsc::channel<PairingDecision>(kPairingQueueCapacity);
    // The attempt gets a copy and the handle takes the original. Copies share one cancellation
    // state, which is how `cancel()` on the handle reaches the running attempt.
    rt::CancellationToken cancellation;
    PairingClientInputs inputs{
        .identity = std::move(identity),
        .client_name = std::move(client_name),
        .invitation = std::move(invitation),
        .seed_relays = std::move(seed_relays),
        .events = std::move(event_sender),
        .decisions = std::move(decision_receiver),
        .cancellation = cancellation,
    };
    // Detached: the attempt reports through its queue.
    (void)runtime.spawn(run_pairing_client(std::move(inputs)));
    return PairingClientHandle(std::move(event_receiver), std::move(decision_sender), std::move(cancellation));
}

}  // namespace korvane::mesh_vpn::pairing::client
