#include "corvat/network/inbound_delivery.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane::corvat::network {

namespace rt = platform::runtime;

bool deliver_to_listeners(NetworkManager& manager, std::string_view target, std::vector<std::uint8_t> data,
                          std::string sender) {
    auto listeners = event_recipients(manager, target);
    if (!listeners.empty()) {
        events::ReceivedData received{std::move(sender), std::string(target), std::move(data)};
        const bool queued = events::dispatch_event(
            manager.events, [listeners = std::move(listeners), received = std::move(received)]() {
                for (const auto& listener : listeners)
                    listener->on_data(received);
            });
        if (queued) return true;
    }
    post_network_event(manager,
                       "RX: data callback dropped for target " + std::string(texts::short_text_prefix(target)));
    return false;
}

namespace {

// Queues the hand-over of `message`, with its mark when it has one, and
// waits for the answer.
rt::Task<bool> hand_over(NetworkManager& manager, events::InboundMessage message,
                         std::optional<relay::circuit::DedupReservation> mark) {
    auto listeners = event_recipients(manager, message.recipient);
    if (listeners.empty()) co_return false;
    auto [answer, answered] = rt::oneshot::channel<bool>();
    const bool queued =
        events::dispatch_event(manager.events, [listeners = std::move(listeners), message = std::move(message),
                                                mark = std::move(mark), answer = std::move(answer)]() mutable {
            bool taken = false;
            for (const auto& listener : listeners)
                taken = listener->on_message(message) || taken;
            // Recorded before the answer, whoever still waits for it.
            if (mark) {
                if (taken) relay::circuit::commit_reservation(*mark);
                mark.reset();
            }
            static_cast<void>(std::move(answer).send(taken));
        });
    if (!queued) co_return false;
    auto reply = co_await answered.receive();
    co_return reply.value_or(false);
}

}  // namespace

rt::Task<bool> deliver_inbound_to_application(NetworkManager& manager, events::InboundMessage message) {
    return hand_over(manager, std::move(message), std::nullopt);
}

rt::Task<bool> deliver_inbound_to_application(NetworkManager& manager, events::InboundMessage message,
                                              relay::circuit::DedupReservation mark) {
    return hand_over(manager, std::move(message), std::move(mark));
}

}  // namespace korvane::corvat::network
