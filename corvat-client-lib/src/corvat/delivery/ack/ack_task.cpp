#include "corvat/delivery/ack/ack_task.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include "corvat/client/session/managed_send/managed_payload.hpp"
#include "corvat/delivery/peer_payload.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/ack_send_error.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/runtime/select.hpp"
#include "relay/api/chat_message.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::delivery {
namespace {

namespace rt = platform::runtime;
using network::texts::AckSendError;
using network::texts::short_text_prefix;

using Failure = std::unexpected<std::string>;

void defer(network::NetworkManager& manager, std::string_view message_key, std::string_view peer,
           const AckSendError& reason) {
    network::post_network_event(
        manager, fmt::format("ACK deferred for {} to {}: {}; sender will retry", short_text_prefix(message_key),
                             short_text_prefix(peer), network::texts::to_string(reason)));
}

// A route and a send permit for a task that had neither, both before the
// route wait limit.
rt::Task<std::expected<AckReady, std::string>> await_route(AckTaskInputs& in, const AckDescription& ack) {
    rt::Instant deadline{};
    std::shared_ptr<rt::Clock> clock;
    {
        auto manager = in.manager.lock();
        if (!manager) co_return Failure("network manager stopped");
        clock = manager->clock;
        deadline = clock->now() + network::route_wait_limit(*manager);
    }
    std::string last_error;
    std::optional<relay::circuit::CircuitId> route;
    while (!route) {
        std::optional<rt::Notify::Subscription> change;
        {
            auto manager = in.manager.lock();
            if (!manager) co_return Failure("network manager stopped");
            change.emplace(relay::circuit::circuit_change_subscription(*manager->circuits));
            auto found = network::route_to_target(*manager, ack.identity, ack.target, in.payload.size());
            if (found) {
                route = std::move(*found);
                break;
            }
            last_error = network::to_string(found.error());
            (void)network::request_target_circuits(*manager, ack.identity);
        }
        bool expired = clock->now() >= deadline;
        if (!expired) {
            const auto woken = co_await rt::select(change->wait(), clock->sleep_until(deadline));
            expired = woken.index() == 1;
        }
        if (expired) {
            co_return Failure(
                fmt::format("no verified route to {} for ACK: {}", short_text_prefix(ack.target), last_error));
        }
    }
    auto permit = co_await rt::deadline(*clock, deadline, in.send_permits.acquire());
    if (!permit) co_return Failure("acknowledgement send capacity stayed exhausted");
    if (!*permit) co_return Failure(std::string(rt::message(permit->error())));
    co_return AckReady{std::move(*route), std::move(**permit)};
}

rt::Task<std::expected<void, std::string>> send_ack(AckTaskInputs& in) {
    const AckDescription& ack = *in.description;
    AckReady ready;
    if (auto* admitted = std::get_if<AckReady>(&in.admission)) {
        ready = std::move(*admitted);
    } else {
        auto waited = co_await await_route(in, ack);
        if (!waited) co_return std::unexpected(std::move(waited.error()));
        ready = std::move(*waited);
        // From here the task holds the send permit, as a ready one does.
        in.admission = AckReady{};
    }

    auto manager = in.manager.lock();
    if (!manager) co_return Failure("network manager stopped");
    const auto relay = network::any_connected_relay(*manager);
    if (!relay) co_return Failure("No relay client available for ACK");
    auto identity = network::registered_identity(*manager, ack.identity);
    if (!identity) co_return Failure(fmt::format("No signing key for identity {}", short_text_prefix(ack.identity)));
    if (!relay->circuits) co_return Failure("No relay client available for ACK");

    auto block = client::build_managed_block(*relay->circuits, ack.target, in.payload, *identity, ready.route);
    if (!block) co_return Failure(fmt::format("ACK block build failed: {}", block.error()));
    if (block->block.route.empty())
        co_return Failure(fmt::format("No route to {} for ACK", short_text_prefix(ack.target)));
    auto prepared = co_await client::prepare_managed_payload(manager, ready.route, identity, *block, false);
    if (!prepared) co_return Failure(fmt::format("ACK managed mining failed: {}", prepared.error()));
    const bool sent =
        co_await client::send_managed_payload(manager, ready.route, *block, identity, std::move(*prepared));
    if (!sent) co_return Failure(fmt::format("ACK send failed via circuit for {}", short_text_prefix(ack.target)));
    network::post_network_event(*manager, fmt::format("ACK sent for msg {} to {}", short_text_prefix(ack.message_key),
                                                      short_text_prefix(ack.target)));
    co_return std::expected<void, std::string>{};
}

// The task as the task set runs it: an exception other than the abort is
// reported, not passed on.
rt::Task<void> guarded_ack_task(AckTaskInputs inputs) {
    std::weak_ptr<network::NetworkManager> owner = inputs.manager;
    try {
        co_await run_ack_task(std::move(inputs));
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        if (auto manager = owner.lock())
            network::post_network_event(*manager, fmt::format("ACK task panicked: {}", error.what()));
    } catch (const std::exception& error) {
        if (auto manager = owner.lock())
            network::post_network_event(*manager, fmt::format("ACK task panicked: {}", error.what()));
    }
}

}  // namespace

rt::Task<void> run_ack_task(AckTaskInputs inputs) {
    // Given back however the task ends.
    network::AckSlot slot = std::move(inputs.slot);
    const auto description = inputs.description;
    const std::weak_ptr<network::NetworkManager> owner = inputs.manager;
    auto outcome = co_await send_ack(inputs);
    if (!outcome) {
        if (auto manager = owner.lock()) {
            network::post_network_event(
                *manager, fmt::format("ACK FAILED for {} to {}: {}", short_text_prefix(description->message_key),
                                      short_text_prefix(description->target), outcome.error()));
        }
    }
    network::release_ack_slot(slot);
}

bool send_delivery_ack(const std::shared_ptr<network::NetworkManager>& manager, std::string_view identity,
                       std::string_view peer, std::string_view message_key, const relay::api::AckToken& token) {
    network::NetworkManager& net = *manager;
    auto slot = network::take_ack_slot(net, peer);
    if (!slot) {
        defer(net, message_key, peer, AckSendError{AckSendError::Kind::SenderLimit, {}});
        return false;
    }
    const std::string token_text = relay::api::uuid_text(token);
    const auto plaintext = relay::api::encode_message_payload(std::nullopt, false, token_text);
    const auto key = network::registered_identity(net, identity);
    if (!key) {
        defer(net, message_key, peer,
              AckSendError::encryption(fmt::format("No signing key for identity {}", short_text_prefix(identity))));
        return false;
    }
    auto sealed = seal_peer_payload(*net.circuits, *key, peer, plaintext);
    if (!sealed) {
        defer(net, message_key, peer, AckSendError::encryption(std::move(sealed.error())));
        return false;
    }

    std::optional<AckAdmission> admission;
    if (auto route = network::route_to_target(net, identity, peer, sealed->size())) {
        auto permit = net.ack_tracker.send_permits.try_acquire();
        if (!permit) {
            defer(net, message_key, peer, AckSendError{AckSendError::Kind::SendCapacity, {}});
            return false;
        }
        admission.emplace(AckReady{route->str(), std::move(*permit)});
    } else {
        auto permit = net.ack_tracker.route_wait_permits.try_acquire();
        if (!permit) {
            defer(net, message_key, peer, AckSendError{AckSendError::Kind::RouteWaitCapacity, {}});
            return false;
        }
        admission.emplace(AckWaiting{std::move(*permit)});
    }

    AckTaskInputs inputs{
        .manager = manager,
        .description = std::make_shared<const AckDescription>(
            AckDescription{std::string(peer), std::string(message_key), std::string(identity)}),
        .payload = std::move(*sealed),
        .admission = std::move(*admission),
        .send_permits = net.ack_tracker.send_permits,
        .slot = std::move(*slot),
    };
    net.ack_tracker.tasks.spawn(guarded_ack_task(std::move(inputs)));
    return true;
}

}  // namespace korvane::corvat::delivery
