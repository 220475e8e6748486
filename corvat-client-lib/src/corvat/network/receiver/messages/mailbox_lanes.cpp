/*
 * Keeps one queue and one worker task per local identity for mailbox deliveries. Acquiring a lane
 * first clears retired ones, then reuses a live lane or spawns a worker with a new generation
 * number. The worker takes items one by one, has each accepted, and writes the resulting receipt
 * back on the item's stream. It ends on shutdown, connection stop, a change of the identity's
 * active flag or a closed queue, and reports its generation so that the registry can drop the
 * matching lane.
 */
#include "corvat/network/receiver/messages/mailbox_lanes.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "corvat/delivery/inbound/mailbox_acceptance.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver {

namespace rt = platform::runtime;

namespace {

// Completes when any of the three watched values changes or loses its
// sender.
rt::Task<void> any_stop(rt::watch::Receiver<bool>& shutdown, rt::watch::Receiver<bool>& connection_stop,
                        rt::watch::Receiver<bool>& active) {
    static_cast<void>(
        co_await rt::first_of(shutdown.change_source(), connection_stop.change_source(), active.change_source()));
}

// A watch whose sender is gone gives an error, which counts as moved, so a vanished owner stops
// the worker just as a change does.
bool moved(const rt::watch::Receiver<bool>& receiver) {
    const auto changed = receiver.has_changed();
    return !changed || *changed;
}

// The next queued item, looked at before the stops; none once a stop came
// first or the queue closed.
rt::Task<std::optional<MailboxItem>> next_item(MailboxWorkerInputs& in) {
    for (;;) {
        auto item = in.queue.try_receive();
        if (item) co_return std::move(*item);
        if (item.error() == rt::TryRecvError::closed) co_return std::nullopt;
        if (moved(in.shutdown) || moved(in.connection_stop) || moved(in.active)) co_return std::nullopt;
        // Which source woke it does not matter: the loop looks at the queue and the stops again,
        // in that order.
        co_await rt::first_of(in.queue.ready_source(), in.shutdown.change_source(), in.connection_stop.change_source(),
                              in.active.change_source());
    }
}

// The receipt written whole and the stream finished, within the deadline
// and before any stop.
rt::Task<bool> write_receipt(MailboxWorkerInputs& in, rt::Clock& clock, MailboxItem& item,
                             std::vector<std::uint8_t> receipt) {
    if (!item.send_half) co_return false;
    // The bytes are a parameter by value so that they live in the coroutine frame during the
    // write. The stream is borrowed from the item, which the worker holds until this returns.
    auto write = [](quic::driver::SendStreamHandle& stream, std::vector<std::uint8_t> bytes) -> rt::Task<bool> {
        const auto written = co_await stream.write_all_stream(bytes);
        co_return written.has_value();
    };
    auto bounded = rt::deadline(clock, item.receipt_deadline, write(*item.send_half, std::move(receipt)));
    auto raced = co_await rt::select(std::move(bounded), any_stop(in.shutdown, in.connection_stop, in.active));
    // Index 0 is the write and index 1 a stop.
    if (raced.index() != 0) co_return false;
    const auto& outcome = std::get<0>(raced);
    // Two layers: the outer is empty when the deadline passed, the inner is false when the write
    // failed.
    if (!outcome || !*outcome) co_return false;
    co_return item.send_half->finish_send_stream().has_value();
}

}  // namespace

MailboxLaneRegistry::MailboxLaneRegistry(rt::watch::Receiver<bool> stop)
    : MailboxLaneRegistry(std::move(stop), rt::mpsc::channel<LaneRetirement>(kMailboxRetirementCapacity)) {}

// Takes the channel as a pair so that both ends come from one channel and can be split between two
// members.
MailboxLaneRegistry::MailboxLaneRegistry(
    rt::watch::Receiver<bool> stop,
    std::pair<rt::mpsc::Sender<LaneRetirement>, rt::mpsc::Receiver<LaneRetirement>> retirement)
    : retired_sender(std::move(retirement.first)),
      retired_receiver(std::move(retirement.second)),
      connection_stop(std::move(stop)) {}

// The caller holds the registry's lock, since lanes, generation and retirements are changed here
// without taking it.
std::expected<MailboxQueue, std::string> acquire_mailbox_lane(
    MailboxLaneRegistry& registry, const std::shared_ptr<NetworkManager>& manager, std::string_view identity,
    const std::shared_ptr<relay::circuit::PeerSessionManager>& expected) {
    // Drained before the limit check, so lanes of finished workers do not use up capacity.
    while (auto retired = registry.retired_receiver.try_receive()) {
        const auto found = registry.lanes.find(retired->first);
        // The generation must match too. If lane 5 of an identity was replaced by lane 6, a late
        // retirement for 5 leaves 6 in place.
        if (found != registry.lanes.end() && found->second.generation == retired->second) registry.lanes.erase(found);
    }
    if (const auto found = registry.lanes.find(identity); found != registry.lanes.end()) {
        // Reuse needs the same session manager object, not just the same name: an identity
        // registered anew gets a new lane, as does one whose worker has closed its queue.
        if (found->second.registration == expected && !found->second.queue.is_closed()) return found->second.queue;
        registry.lanes.erase(found);
    }
    if (registry.lanes.size() >= kMailboxLaneLimit) return std::unexpected("mailbox identity lane capacity exhausted");
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::optional<rt::watch::Receiver<bool>> active;
    // Both values are taken in one visit, so the active flag watched by the worker belongs to the
    // registration compared below.
    const bool registered = manager->identities.visit(identity, [&](const LocalIdentityEntry& entry) {
        registration = entry.peer_sessions;
        active.emplace(entry.active.subscribe());
    });
    if (!registered) return std::unexpected("delivery targets unknown identity");
    // The caller looked the identity up earlier, and it may have been replaced since then.
    if (registration != expected) return std::unexpected("delivery target identity changed before mailbox dispatch");
    // Refuses instead of wrapping, because a reused number could match an old retirement.
    if (registry.generation == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected("mailbox lane generation exhausted");
    const std::uint64_t generation = registry.generation + 1;
    // The permit travels with the worker, not the lane. A replaced worker that is still winding
    // down keeps its permit, so this can fail even when the lane count is below its limit.
    auto permit = registry.worker_permits.try_acquire();
    if (!permit) return std::unexpected("mailbox worker capacity exhausted");
    registry.generation = generation;
    auto [queue, items] = rt::mpsc::channel<MailboxItem>(1);
    MailboxWorkerInputs inputs{
        .identity = std::string(identity),
        .generation = generation,
        .retired = registry.retired_sender,
        .manager = manager,
        .shutdown = manager->shutdown.subscribe(),
        .connection_stop = registry.connection_stop,
        .active = std::move(*active),
        .permit = std::move(*permit),
        .queue = std::move(items),
    };
    manager->background_tasks.spawn(run_mailbox_delivery_worker(std::move(inputs)));
    MailboxLane lane{std::string(identity), queue, expected, generation};
    registry.lanes.emplace(std::string(identity), std::move(lane));
    return queue;
}

rt::Task<void> run_mailbox_delivery_worker(MailboxWorkerInputs in) {
    for (;;) {
        // Marks the current values as seen, so that later checks react to changes made after this
        // point. The connection stop is not read here, because any change to it ends the worker.
        if (in.shutdown.borrow_and_update() || !in.active.borrow_and_update()) break;
        std::optional<MailboxItem> received = co_await next_item(in);
        if (!received) break;
        MailboxItem item = std::move(*received);
        // Locked per item, so a worker waiting on an empty queue does not keep the manager alive.
        const auto manager = in.manager.lock();
        if (!manager) break;
        // The item may have waited behind a slow one. Reaching the deadline exactly already counts
        // as expired, and the worker goes on to the next item.
        if (manager->clock->now() >= item.receipt_deadline) {
            post_network_event(*manager, "MAILBOX DROP: receipt deadline expired in delivery queue");
            continue;
        }
        // Copies the message's parts, since the item stays here with the send half needed for the
        // receipt.
        delivery::MailboxDeliveryInput input{
            .signer = item.message.sender(),
            .block = std::vector<std::uint8_t>(item.message.block().begin(), item.message.block().end()),
            .recipient =
                item.message.recipient() ? std::optional<std::string>(*item.message.recipient()) : std::nullopt,
            .receipt_deadline = item.receipt_deadline,
            .wall_deadline = item.wall_deadline,
            .relay_connection = item.relay_connection,
        };
        auto accepted = co_await rt::select(delivery::accept_mailbox_delivery(manager, std::move(input)),
                                            any_stop(in.shutdown, in.connection_stop, in.active));
        // A stop won the race: the acceptance is abandoned, no receipt is written and the worker
        // ends.
        if (accepted.index() != 0) break;
        auto& receipt = std::get<0>(accepted);
        if (!receipt) {
            post_network_event(*manager, fmt::format("MAILBOX DROP: {}", receipt.error()));
            continue;
        }
        // Acceptance has already completed, so a failed write is reported but not retried here,
        // and the worker carries on.
        const bool sent = co_await write_receipt(in, *manager->clock, item, std::move(*receipt));
        post_network_event(*manager,
                           sent ? "MAILBOX: signed delivery receipt sent" : "MAILBOX: signed delivery receipt failed");
    }
    // Does not wait for room. If the note is not taken, the closed queue still gets the lane
    // replaced when its identity is next asked for.
    static_cast<void>(in.retired.try_send(LaneRetirement{in.identity, in.generation}));
}

}  // namespace korvane::corvat::network::receiver
