/*
 * Delivers a Home request and waits for its answer in a bounded number of attempts, over a link
 * backed by the mesh engine. Each pass of the inner loop looks at cancellation, relay access and
 * the deadline, then handles one queued message, then delivers if that is due, and sleeps only
 * when none of these applied. Whatever ends the sleep, the next pass decides afresh from the state
 * it finds. The loop does not read message contents: the exchange judges each message and tells it
 * to wait, start the next attempt or finish.
 */
#include "mesh_vpn/service/home/home_attempts.hpp"

#include <utility>

#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "relay/crypto/identity_key.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::home {

namespace {

namespace rt = platform::runtime;
using rt::Instant;

// Ties the link to one host identity, which is used for sending, dropping the session, checking
// endpoints and recording answers. Sharing ownership keeps the engine alive as long as the link.
class EngineAdmissionLink final : public HomeAdmissionLink {
public:
    EngineAdmissionLink(std::shared_ptr<mesh::MeshEngine> engine, std::string host, std::shared_ptr<rt::Clock> clock)
        : engine_(std::move(engine)), host_(std::move(host)), clock_(std::move(clock)) {}

    rt::Task<std::expected<void, ServiceError>> deliver(std::vector<std::uint8_t> request, bool ledger) override {
        // An identity that cannot be decoded is reported as a failed delivery, so to the loop it
        // looks like any other send that did not succeed.
        auto key = relay::crypto::decode_identity_key_bytes(host_);
        if (!key) co_return std::unexpected(mesh::delivery_failed("invalid host identity"));
        rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> sending =
            mesh::deliver_admission_request(engine_, *key, std::move(request), ledger);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }
    std::expected<void, ServiceError> invalidate_host_session() override {
        auto dropped = corvat::network::invalidate_peer_session(*engine_->network, engine_->local_identity, host_);
        if (!dropped) return std::unexpected(admission::peer_session_service_error(dropped.error()));
        return {};
    }
    std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointRecordBytes& endpoint) override {
        return require_live_home_endpoint(*engine_, host_, endpoint);
    }
    void record_answer() override {
        // The engine may run without an evidence store; the answer is then not recorded.
        if (engine_->admission_evidence) mesh::record_admission_evidence(*engine_->admission_evidence, host_);
    }
    std::shared_ptr<rt::Clock> clock() const override { return clock_; }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
    std::string host_;
    std::shared_ptr<rt::Clock> clock_;
};

// Waits on a token that nothing can cancel, so it ends only by being dropped, for example when
// another arm of a select finishes.
rt::Task<void> never() {
    rt::CancellationToken nothing;
    co_await nothing.cancelled();
}

// Fills the revocation arm of the delivery select when there is no access watch, so that the
// select has the same shape either way. The return only satisfies the type and is not reached.
rt::Task<ServiceError> never_fails() {
    co_await never();
    co_return service_error_from_text("");
}

// Without a watch this never wakes the loop. The outcome is ignored because a change and a lost
// sender both only wake it; the next pass reads the loop's own receiver to tell what happened.
rt::Task<void> access_change(std::optional<rt::watch::Receiver<bool>> access) {
    if (!access) co_return co_await never();
    auto changed = co_await access->changed();
    (void)changed;
}

// The next message into the pending slot, or the queue's end noted.
rt::Task<void> receive_into(rt::mpsc::Receiver<mesh::EngineMessage>& control,
                            std::optional<mesh::EngineMessage>& pending, bool& closed) {
    auto received = co_await control.receive();
    if (received) {
        // Stored in the inbox's slot and not returned, so the next pass finds the message
        // whichever arm the select reports.
        pending = std::move(*received);
    } else {
        closed = true;
    }
}

// Whether the access watch ends the exchange now: it holds true, or its
// sender is gone. What it held is marked seen.
bool access_ended(rt::watch::Receiver<bool>& access) {
    // An error here means the sender is gone, which ends the exchange without reading the value. A
    // change to false does not end it.
    const auto changed = access.has_changed();
    return !changed || access.borrow_and_update();
}

ServiceError mesh_error(std::string_view text) {
    return ServiceError{ServiceError::Mesh{std::string(text)}};
}

enum class Delivery : std::uint8_t { Delivered, AttemptOver };

}  // namespace

std::shared_ptr<HomeAdmissionLink> engine_admission_link(std::shared_ptr<mesh::MeshEngine> engine, std::string host,
                                                         std::shared_ptr<rt::Clock> clock) {
    return std::make_shared<EngineAdmissionLink>(std::move(engine), std::move(host),
                                                 clock ? std::move(clock) : rt::system_clock());
}

// Returns true once the exchange reports Done, false when all attempts are spent, and an error for
// anything that ends it sooner. The exchange, link, inbox and clock are references and must
// outlive the task.
rt::Task<std::expected<bool, ServiceError>> run_home_attempts(HomeAttemptExchange& exchange, HomeAdmissionLink& link,
                                                              mesh::EngineInbox& inbox, HomeAttemptWaits waits,
                                                              rt::Clock& clock) {
    // Kept across attempts: the ledger flag is passed as true until one delivery has succeeded and
    // as false from then on, also in later attempts.
    bool delivered_once = false;
    // An inbox without a control queue counts as closed from the start, yet a message already in
    // its pending slot is still handled first.
    bool closed = !inbox.control.has_value();
    for (unsigned attempt = 1; attempt <= kHomeExchangeAttempts; ++attempt) {
        if (auto began = exchange.begin_attempt(attempt); !began) co_return std::unexpected(std::move(began.error()));
        // With a 20 s deadline and 5 s between deliveries, sends that finish at once go out at 0,
        // 5, 10 and 15 s; at 20 s the deadline check comes first, so there is no fifth.
        const Instant deadline = clock.now() + kHomeAnswerDeadline;
        Instant redelivery = clock.now();
        // A timeout or failed delivery drops the peer session before the next attempt. A refusal
        // that asks for another attempt keeps it, since the host has just answered over it.
        bool drop_session = true;

        for (;;) {
            if (waits.cancellation.is_cancelled())
                co_return std::unexpected(service_error_from_text(waits.cancelled_text));
            if (waits.access && access_ended(*waits.access)) {
                exchange.on_access_revoked();
                rt::Task<ServiceError> ending = await_home_policy_change(*waits.access);
                ServiceError ended = co_await std::move(ending);
                co_return std::unexpected(std::move(ended));
            }
            // Checked before the queue: a message still in the slot when time runs out stays
            // there, and the next attempt reads it before delivering.
            if (clock.now() >= deadline) {
                exchange.on_answer_timeout(attempt);
                break;
            }
            // Polled only while the slot is empty, so a waiting message is not overwritten.
            if (!inbox.pending_control && !closed) {
                auto polled = inbox.control->try_receive();
                if (polled) {
                    inbox.pending_control = std::move(*polled);
                } else if (polled.error() == rt::TryRecvError::closed) {
                    closed = true;
                }
            }
            if (inbox.pending_control) {
                mesh::EngineMessage message = std::move(*inbox.pending_control);
                // Moving the message out does not empty the optional; without the reset the next
                // pass would handle the moved-from message again.
                inbox.pending_control.reset();
                auto step = exchange.on_message(std::move(message));
                if (!step) co_return std::unexpected(std::move(step.error()));
                if (*step == HomeAttemptStep::Done) co_return true;
                if (*step == HomeAttemptStep::NextAttempt) {
                    drop_session = false;
                    break;
                }
                // Further queued messages are handled before any redelivery or sleep, with
                // cancellation and the deadline checked between them.
                continue;
            }
            // Tested after the pending message, so an answer queued just before the queue closed
            // still counts.
            if (closed) co_return std::unexpected(mesh_error(waits.closed_text));

            if (clock.now() >= redelivery) {
                const std::span<const std::uint8_t> request = exchange.request();
                // The link takes ownership of the bytes it sends, while the exchange's encoding is
                // needed again for the next delivery.
                std::vector<std::uint8_t> copy(request.begin(), request.end());
                rt::Task<std::expected<void, ServiceError>> sending = link.deliver(std::move(copy), !delivered_once);
                rt::Task<rt::TimeoutResult<std::expected<void, ServiceError>>> bounded =
                    rt::deadline(clock, deadline, std::move(sending));
                Delivery outcome = Delivery::AttemptOver;
                // The index follows the argument order: 0 cancelled, 1 access ended, 2 the
                // delivery's own result. Without this option the delivery runs until it finishes
                // or meets the deadline, and cancellation is noticed on the next pass.
                if (waits.delivery_sees_cancellation) {
                    rt::Task<void> cancelled = waits.cancellation.cancelled();
                    rt::Task<ServiceError> revoked =
                        waits.access ? await_home_policy_change(*waits.access) : never_fails();
                    auto first = co_await rt::select(std::move(cancelled), std::move(revoked), std::move(bounded));
                    if (first.index() == 0) co_return std::unexpected(service_error_from_text(waits.cancelled_text));
                    if (first.index() == 1) {
                        exchange.on_access_revoked();
                        co_return std::unexpected(std::move(std::get<1>(first)));
                    }
                    const auto& delivered = std::get<2>(first);
                    // Two layers must both hold: the send finished before the deadline, and it
                    // succeeded.
                    if (delivered && *delivered) outcome = Delivery::Delivered;
                } else {
                    auto delivered = co_await std::move(bounded);
                    if (delivered && *delivered) outcome = Delivery::Delivered;
                }
                // A failed delivery, or one the deadline overtook, ends the
                // attempt; its error is dropped.
                if (outcome == Delivery::AttemptOver) break;
                delivered_once = true;
                // Counted from the end of the delivery: one that finishes 2 s into the attempt
                // makes the next due at 7 s.
                redelivery = clock.now() + kHomeRedeliveryDelay;
                continue;
            }

            rt::Task<void> cancelled = waits.cancellation.cancelled();
            rt::Task<void> access = access_change(waits.access);
            rt::Task<void> due = clock.sleep_until(deadline);
            // The queue exists at this point, because a missing one was marked closed and has
            // already ended the exchange above.
            rt::Task<void> received = receive_into(*inbox.control, inbox.pending_control, closed);
            rt::Task<void> redeliver = clock.sleep_until(redelivery);
            auto woken = co_await rt::select(std::move(cancelled), std::move(access), std::move(due),
                                             std::move(received), std::move(redeliver));
            (void)woken;
        }

        if (drop_session) {
            // Also done after the last attempt; if the drop fails, its error ends the exchange and
            // no further attempt is made.
            if (auto dropped = link.invalidate_host_session(); !dropped)
                co_return std::unexpected(std::move(dropped.error()));
        }
        exchange.end_attempt();
    }
    co_return false;
}

}  // namespace korvane::mesh_vpn::service::home
