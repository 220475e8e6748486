#include "corvat/network/inbound_delivery.hpp"

#include <memory>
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

rt::Task<bool> deliver_inbound_to_application(NetworkManager& manager, events::InboundMessage message) {
    auto listeners = event_recipients(manager, message.recipient);
    if (listeners.empty()) co_return false;
    auto [answer, answered] = rt::oneshot::channel<bool>();
    const bool queued = events::dispatch_event(
        manager.events, [listeners = std::move(listeners), message = std::move(message),
                         answer = std::make_shared<rt::oneshot::Sender<bool>>(std::move(answer))]() mutable {
            bool taken = false;
            for (const auto& listener : listeners)
                taken = listener->on_message(message) || taken;
            static_cast<void>(std::move(*answer).send(taken));
        });
    if (!queued) co_return false;
    auto reply = co_await answered.receive();
    co_return reply.value_or(false);
}

}  // namespace korvane::corvat::network
