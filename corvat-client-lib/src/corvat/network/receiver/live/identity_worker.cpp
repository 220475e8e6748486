#include "corvat/network/receiver/live/identity_worker.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "corvat/client/session/receive/live_receive_step.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/receiver/packet/signal_packet.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/session/replay_window.hpp"
#include "relay/wire/recycled_buffers.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver::live {
namespace {

namespace rt = platform::runtime;

// The five stop signals, in the order they are checked, and their texts.
constexpr std::array<LiveRefusal, 5> kStopRefusals = {LiveRefusal::Shutdown, LiveRefusal::ConnectionClosed,
                                                      LiveRefusal::IdentityChanged, LiveRefusal::LaneRetired,
                                                      LiveRefusal::EndpointRetired};

rt::Task<void> watch_changed(rt::watch::Receiver<bool>& receiver) {
    static_cast<void>(co_await receiver.changed());
}

// A watch moved on (or its sender is gone) since the worker last looked.
bool watch_moved(const rt::watch::Receiver<bool>& receiver) {
    const auto changed = receiver.has_changed();
    return !changed || *changed;
}

// The next item of the lane, or none once a watch moved or the channel
// closed. What is ready is taken by the look, in this order; with nothing
// ready, one wait parks on the four watches and the lane's channel, and
// the look runs again once one of them fires.
rt::Task<std::optional<LiveDelivery>> next_delivery(IdentityWorkerInputs& in) {
    for (;;) {
        if (watch_moved(in.shutdown) || watch_moved(in.connection_stop) || watch_moved(in.identity_active) ||
            watch_moved(in.lane_retirement)) {
            co_return std::nullopt;
        }
        if (auto ready = in.deliveries.try_receive())
            co_return std::move(*ready);
        else if (ready.error() == rt::TryRecvError::closed)
            co_return std::nullopt;
        auto waiting = rt::first_of(in.shutdown.change_source(), in.connection_stop.change_source(),
                                    in.identity_active.change_source(), in.lane_retirement.change_source(),
                                    in.deliveries.ready_source());
        co_await std::move(waiting);
    }
}

// A step's result whose first five alternatives are the stops.
template <class Result>
std::optional<LiveRefusal> stop_of(const Result& result) {
    if (result.index() < kStopRefusals.size()) return kStopRefusals[result.index()];
    return std::nullopt;
}

// When the admitted message stops being worth handling: the earlier of its
// signed timestamp's deadline and its session's expiry.
rt::Instant admission_deadline(const client::AuthenticatedSessionPacket& packet, rt::Instant now) {
    const auto signed_deadline =
        relay::circuit::signed_timestamp_deadline(packet.block_timestamp, packet.wall_clock(), now);
    if (!signed_deadline) return packet.session_expiry;
    return std::min(*signed_deadline, packet.session_expiry);
}

using DecidedPacket = std::expected<client::DeliveredSessionPacket, client::SessionReceiveError>;

// The admission of a packet that has to wait for its credit (or that finds
// a stop already there, which wins as the step's order says): its outcome
// goes to `decided`, and a stop that came first is returned. `session` is
// the caller's, borrowed until this ends.
rt::Task<std::optional<LiveRefusal>> admit_after_wait(IdentityWorkerInputs& in,
                                                      client::AuthenticatedSessionPacket packet,
                                                      const relay::session::AuthenticatedSession& session,
                                                      std::optional<DecidedPacket>& decided) {
    auto admitted = co_await client::poll_live_receive_step(
        std::move(packet), std::nullopt, watch_changed(in.shutdown), watch_changed(in.connection_stop),
        watch_changed(in.identity_active), watch_changed(in.lane_retirement),
        relay::session::await_session_replay_release(session.replay_window()));
    if (auto stop = stop_of(admitted)) co_return stop;
    // Without a deadline of the engine's own the body always finishes.
    decided.emplace(std::move(*std::get<5>(admitted)));
    co_return std::nullopt;
}

// The packet's owner, which is the session's: its text is shared with the
// session rather than copied.
platform::text::SharedText sender_text(const client::DeliveredSessionPacket& delivered) {
    if (delivered.session && delivered.session->owner_text() == delivered.owner_text())
        return platform::text::SharedText::within(delivered.session, delivered.session->owner_text());
    return platform::text::SharedText(delivered.owner_text());
}

// The steps after the admission that need no wait: the identity still holds
// the registration the packet came in on, the session is one the identity
// may use, and a message for a receiver goes to it. True once the item is
// handled; false when its payload is still to be delivered.
std::expected<bool, LiveReceiveError> settle_admitted(NetworkManager& manager, StagedFrame& frame,
                                                      client::DeliveredSessionPacket& delivered, rt::Instant deadline) {
    bool same_registration = false;
    manager.identities.visit(frame.identity, [&](const LocalIdentityEntry& entry) {
        same_registration = entry.peer_sessions == frame.registration;
    });
    if (!same_registration) return std::unexpected(LiveReceiveError(LiveRefusal::IdentityChangedDuringAdmission));

    events::PreparedPeerSession descriptor = describe_peer_session(*delivered.session, frame.registration);
    if (auto checked = check_prepared_peer_session(manager, frame.identity, delivered.owner_text(), descriptor);
        !checked)
        return std::unexpected(LiveReceiveError(std::move(checked.error())));

    if (!frame.receiver) return false;
    frame.receiver->on_receive(events::ReceivedMessage{
        .sender = sender_text(delivered),
        .payload = std::move(delivered.plaintext),
        .deadline = deadline,
        .session = std::move(descriptor),
    });
    return true;
}

// Steps 6 to 11 for one item (the caller's, borrowed until this ends; its
// packet is taken). What lives across this coroutine's waits is kept to the
// few values it needs there, so that its frame stays small enough for the
// runtime's recycled frames; the rarer wait and the steps without one are
// in functions of their own.
rt::Task<std::expected<void, LiveReceiveError>> deliver_item(NetworkManager& manager, IdentityWorkerInputs& in,
                                                             LiveDelivery& item) {
    StagedFrame& frame = item.frame;
    auto active = relay::circuit::require_active_session(*frame.registration, frame.packet.session_id);
    if (!active) co_return std::unexpected(LiveReceiveError(std::move(active.error())));
    const std::shared_ptr<relay::session::AuthenticatedSession> sender_session = std::move(*active);
    const rt::Instant deadline = admission_deadline(frame.packet, manager.clock->now());

    // While no stop has come, a packet whose credit is there is delivered by
    // a plain call: the step's stops would all still be waiting and its body
    // would finish at once. Only a packet that has to wait (or a stop
    // already there, which wins as the step's order says) takes the step.
    std::optional<DecidedPacket> decided;
    if (!watch_moved(in.shutdown) && !watch_moved(in.connection_stop) && !watch_moved(in.identity_active) &&
        !watch_moved(in.lane_retirement) && !sender_session->replay_window().retirement().is_cancelled()) {
        decided = client::try_deliver_authenticated_packet(frame.packet);
    }
    if (!decided) {
        auto admitting = admit_after_wait(in, std::move(frame.packet), *sender_session, decided);
        if (auto stop = co_await std::move(admitting)) co_return std::unexpected(LiveReceiveError(*stop));
    }
    if (!*decided) co_return std::unexpected(LiveReceiveError(std::move(decided->error())));
    client::DeliveredSessionPacket& delivered = **decided;

    auto settled = settle_admitted(manager, frame, delivered, deadline);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled) co_return std::expected<void, LiveReceiveError>{};

    auto decoded = relay::api::decode_data_packet(delivered.plaintext);
    // The decoded packet holds its own bytes: the plaintext's storage goes
    // back for the next packet.
    relay::wire::recycle_bytes(std::move(delivered.plaintext));
    if (!decoded) co_return std::unexpected(LiveReceiveError(LiveRefusal::UnsupportedPayload));
    // Each task is made before the co_await that takes it, so that what it
    // is given moves into its own frame rather than staying here.
    auto delivering =
        deliver_live_packet(manager, std::string(delivered.owner_text()), frame.identity.str(), std::move(*decoded));
    auto stepping = client::poll_live_step(
        *manager.clock, item.deadline.value_or(deadline), std::move(delivering), watch_changed(in.shutdown),
        watch_changed(in.connection_stop), watch_changed(in.identity_active), watch_changed(in.lane_retirement),
        relay::session::await_session_replay_release(sender_session->replay_window()));
    auto outcome = co_await std::move(stepping);
    if (auto stop = stop_of(outcome)) co_return std::unexpected(LiveReceiveError(*stop));
    const auto& delivery = std::get<5>(outcome);
    if (!delivery) co_return std::unexpected(LiveReceiveError(LiveRefusal::DeadlineExpired));
    if (!*delivery) co_return std::unexpected(LiveReceiveError(LiveRefusal::InvalidPayload));
    co_return std::expected<void, LiveReceiveError>{};
}

void signal_if_wake_requested(LaneHandle& lane) {
    if (lane.signal->wake_requested.exchange(false, std::memory_order_acq_rel)) signal_lane_ready(lane);
}

}  // namespace

void signal_lane_ready(LaneHandle& lane) {
    if (lane.signal->ready_queued.exchange(true, std::memory_order_acq_rel)) return;
    if (auto sent = lane.ready.try_send(lane.signal); !sent) {
        lane.signal->ready_queued.store(false, std::memory_order_release);
        KLOG_WARN(kLiveLogTarget, "Live receive readiness invariant failed",
                  {"error", std::string(sent.error().message())});
    }
}

void log_live_refusal(std::string_view identity, const LiveReceiveError& error) {
    KLOG_WARN(kLiveLogTarget, "Live receive refused", {"identity", std::string(texts::short_text_prefix(identity))},
              {"error", to_string(error)});
}

rt::Task<void> run_live_identity_worker(IdentityWorkerInputs in) {
    LaneSignal& signal = *in.lane.signal;
    for (;;) {
        if (in.shutdown.borrow() || !in.identity_active.borrow()) co_return;
        // A connection that ended or a lane that was retired ends the worker
        // at its next wait; nobody is left to ask for work.
        if (watch_moved(in.connection_stop) || watch_moved(in.lane_retirement)) co_return;
        if (signal.in_flight.load(std::memory_order_acquire) == 0) signal_lane_ready(in.lane);
        std::optional<LiveDelivery> item = co_await next_delivery(in);
        if (!item) co_return;
        signal_if_wake_requested(in.lane);
        const std::shared_ptr<NetworkManager> manager = in.manager.lock();
        if (!manager) co_return;
        auto delivered = co_await deliver_item(*manager, in, *item);
        if (!delivered) log_live_refusal(item->frame.identity, delivered.error());
        item.reset();
        signal.in_flight.fetch_sub(1, std::memory_order_acq_rel);
        signal_if_wake_requested(in.lane);
    }
}

}  // namespace korvane::corvat::network::receiver::live
