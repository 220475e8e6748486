// Test helpers of the service loop: an inbox over queues the test feeds
// (control messages in one, everything else in the other, as the engine's
// receive handler sorts them), and a packet device that records what it is
// given and can be made to wait for good. Header only.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/service/loop/service_loop.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"

namespace korvane::test_support {

class RecordingPacketDevice final : public mesh_vpn::service::loop::InboundPacketDevice {
public:
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> write_packet(
        std::span<const std::uint8_t> packet) override {
        ++started;
        if (block) {
            platform::runtime::Notify never;
            co_await never.notified();
        }
        std::lock_guard lock(mutex);
        written.emplace_back(packet.begin(), packet.end());
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return written.size();
    }

    bool block = false;
    std::atomic<int> started{0};
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> written;
};

struct ServiceInbox {
    ServiceInbox() {
        auto [control_tx, control_rx] = platform::runtime::mpsc::channel<mesh_vpn::mesh::EngineMessage>(64);
        auto [data_tx, data_rx] = platform::runtime::mpsc::channel<mesh_vpn::mesh::EngineMessage>(64);
        control.emplace(std::move(control_tx));
        data.emplace(std::move(data_tx));
        inbox.control.emplace(std::move(control_rx));
        inbox.data.emplace(std::move(data_rx));
    }
    // False when the queue was full.
    bool push(std::string sender, std::vector<std::uint8_t> payload, bool authenticated = true) {
        mesh_vpn::mesh::EngineMessage message;
        message.sender = std::move(sender);
        message.payload = std::move(payload);
        message.delivery.authenticated = authenticated;
        message.sequence = ++sequence;
        const bool is_control =
            mesh_vpn::mesh::classify_engine_payload(message.payload) == mesh_vpn::mesh::InboxRoute::Control;
        auto sent = is_control ? control->try_send(std::move(message)) : data->try_send(std::move(message));
        return sent.has_value();
    }
    void close() {
        control.reset();
        data.reset();
    }

    mesh_vpn::mesh::EngineInbox inbox;
    std::optional<platform::runtime::mpsc::Sender<mesh_vpn::mesh::EngineMessage>> control;
    std::optional<platform::runtime::mpsc::Sender<mesh_vpn::mesh::EngineMessage>> data;
    std::uint64_t sequence = 0;
};

}  // namespace korvane::test_support
