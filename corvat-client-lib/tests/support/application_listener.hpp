// Test support: a network event listener standing for the application,
// which answers each message as `persist` says and keeps the messages, data
// and log lines that reached it. Header only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "corvat/events/network_event_listener.hpp"

namespace korvane::corvat::test {

// An application that answers each message as `persist` says and keeps
// what reached it.
class ApplicationListener final : public events::NetworkEventListener {
public:
    bool on_message(events::InboundMessage message) override {
        std::function<void()> hook;
        {
            std::lock_guard guard(lock_);
            messages_.push_back(std::move(message));
            hook = on_message_hook;
        }
        if (hook) hook();
        return persist;
    }
    void on_data(events::ReceivedData data) override {
        std::lock_guard guard(lock_);
        data_.push_back(std::move(data));
    }
    void on_event(const events::NetworkEvent&) override {}
    void on_log(const std::string& text) override {
        std::lock_guard guard(lock_);
        logs_.push_back(text);
    }
    void on_delivery_status(std::span<const std::uint8_t>, events::DeliveryStatus) override {}
    void on_routes_ready() override {}

    std::vector<std::string> logs() const {
        std::lock_guard guard(lock_);
        return logs_;
    }
    std::vector<events::InboundMessage> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }
    std::vector<events::ReceivedData> data() const {
        std::lock_guard guard(lock_);
        return data_;
    }

    std::atomic<bool> persist{true};
    // Runs inside `on_message`, on the dispatcher.
    std::function<void()> on_message_hook;

private:
    mutable std::mutex lock_;
    std::vector<std::string> logs_;
    std::vector<events::InboundMessage> messages_;
    std::vector<events::ReceivedData> data_;
};

}  // namespace korvane::corvat::test
