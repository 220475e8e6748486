#include "corvat/network/receiver/packet/signal_packet.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvat/network/inbound_delivery.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/packet/stream_frame.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::corvat::network::receiver {
namespace {

namespace rt = platform::runtime;
namespace packet = relay::api::packet;

// The plaintext of `sealed` for the registered identity `target`.
std::optional<std::vector<std::uint8_t>> open_for_target(const NetworkManager& manager, std::string_view target,
                                                         std::span<const std::uint8_t> sealed) {
    if (target.empty()) return std::nullopt;
    const auto identity = registered_identity(manager, target);
    if (!identity) return std::nullopt;
    auto opened = relay::crypto::open_as_identity(*identity, sealed);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

bool retain_stream_frame(NetworkManager& manager, std::string_view sender, std::string_view target,
                         std::span<const std::uint8_t> frame) {
    const auto parsed = parse_stream_frame(frame);
    if (!parsed) return false;
    return manager.stream_states->retain_stream_message(target, sender, parsed->alias, parsed->payload).has_value();
}

}  // namespace

rt::Task<bool> handle_signal_packet(NetworkManager& manager, std::string sender, std::string target,
                                    relay::api::DecodedDataPacket decoded) {
    if (auto* data = std::get_if<packet::PacketType0>(&decoded)) {
        auto opened = open_for_target(manager, target, data->data);
        if (!opened) co_return false;
        co_return deliver_to_listeners(manager, target, std::move(*opened), std::move(sender));
    }
    if (auto* frame = std::get_if<packet::PacketType3>(&decoded)) {
        auto opened = open_for_target(manager, target, frame->data);
        if (!opened) co_return false;
        relay::api::DecodedDataPacket opened_frame{packet::PacketType3{std::move(*opened)}};
        const bool delivered =
            co_await deliver_live_packet(manager, std::move(sender), std::move(target), std::move(opened_frame));
        co_return delivered;
    }
    const bool delivered =
        co_await deliver_live_packet(manager, std::move(sender), std::move(target), std::move(decoded));
    co_return delivered;
}

rt::Task<bool> deliver_live_packet(NetworkManager& manager, std::string sender, std::string target,
                                   relay::api::DecodedDataPacket decoded) {
    if (auto* data = std::get_if<packet::PacketType0>(&decoded))
        co_return deliver_to_listeners(manager, target, std::move(data->data), std::move(sender));
    if (auto* signal = std::get_if<packet::Signal>(&decoded))
        co_return co_await deliver_signal_text(manager, std::move(sender), std::move(target), signal->kind);
    if (auto* frame = std::get_if<packet::PacketType3>(&decoded))
        co_return retain_stream_frame(manager, sender, target, frame->data);
    // Media is not delivered.
    co_return false;
}

rt::Task<bool> deliver_signal_text(NetworkManager& manager, std::string sender, std::string target,
                                   const relay::circuit::CallSignal& signal) {
    std::string text;
    text.reserve(128);
    text += kSignalTextPrefix;
    relay::circuit::encode_call_signal(signal, text);
    events::InboundMessage message{std::move(sender), std::move(target),
                                   std::vector<std::uint8_t>(text.begin(), text.end())};
    const bool taken = co_await deliver_inbound_to_application(manager, std::move(message));
    co_return taken;
}

}  // namespace korvane::corvat::network::receiver
