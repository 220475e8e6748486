// Test fixture for the network manager: a manager on a single-threaded
// runtime (its dispatcher's jobs run when the test drives the runtime) and
// a manual clock; listeners that record what reaches them; identities whose
// key text starts with a chosen character; and relay connections, either as
// bare records or connected over QUIC to the testbed's relay on loopback.
// Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"
#include "testbed/relay/test_relay.hpp"

namespace korvane::corvat::test {

namespace rt = platform::runtime;

// Keeps everything a listener is called with, in order.
class RecordingListener final : public events::NetworkEventListener {
public:
    // Keeps the message; takes it only when `persist` is set.
    bool on_message(events::InboundMessage message) override {
        {
            std::lock_guard guard(lock_);
            messages_.push_back(std::move(message));
        }
        if (on_message_hook) on_message_hook();
        return persist;
    }
    void on_data(events::ReceivedData) override {}
    void on_event(const events::NetworkEvent& event) override {
        std::lock_guard guard(lock_);
        events_.push_back(event);
    }
    void on_log(const std::string& text) override {
        std::lock_guard guard(lock_);
        logs_.push_back(text);
    }
    void on_delivery_status(std::span<const std::uint8_t> key, events::DeliveryStatus status) override {
        std::lock_guard guard(lock_);
        statuses_.emplace_back(std::string(key.begin(), key.end()), status);
    }
    void on_routes_ready() override {}

    std::vector<events::InboundMessage> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }
    std::vector<std::pair<std::string, events::DeliveryStatus>> statuses() const {
        std::lock_guard guard(lock_);
        return statuses_;
    }
    std::atomic<bool> persist{false};
    // Runs inside `on_message`, on the dispatcher, after the message is
    // kept; set before the listener is registered.
    std::function<void()> on_message_hook;

    std::vector<events::NetworkEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    std::vector<std::string> logs() const {
        std::lock_guard guard(lock_);
        return logs_;
    }

private:
    mutable std::mutex lock_;
    std::vector<events::NetworkEvent> events_;
    std::vector<std::string> logs_;
    std::vector<events::InboundMessage> messages_;
    std::vector<std::pair<std::string, events::DeliveryStatus>> statuses_;
};

class NullReceiver final : public events::IdentityReceiver {
public:
    void on_receive(events::ReceivedMessage) override {}
};

// The identity from the first seed whose key text starts with `first`
// (after `skip` such seeds); the same one in every run.
inline std::shared_ptr<const relay::crypto::IdentityKey> identity_starting_with(char first, int skip = 0) {
    for (std::uint32_t n = 0;; ++n) {
        std::array<std::uint8_t, 32> seed{};
        for (int i = 0; i < 4; ++i)
            seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        auto key = relay::crypto::IdentityKey::from_seed(seed);
        if (key.text().front() == first && skip-- == 0) return std::make_shared<const relay::crypto::IdentityKey>(key);
    }
}

// The `n`th identity of a fixed sequence.
inline std::shared_ptr<const relay::crypto::IdentityKey> numbered_identity(std::uint32_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[31] = 0x5a;
    for (int i = 0; i < 4; ++i)
        seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
}

// A relay connection record without a QUIC connection.
inline std::shared_ptr<network::connection::RelayConnection> unconnected_relay(std::string name) {
    auto connection = std::make_shared<network::connection::RelayConnection>();
    connection->channel_view.connection = std::move(name);
    connection->channel_view.transport = std::make_shared<network::connection::RelayTransport>();
    return connection;
}

// Relay connections of ours to testbed relays on loopback, driven on a
// runtime of their own.
class LoopbackRelays {
public:
    ~LoopbackRelays() {
        clients_.clear();
        network_.shutdown();
    }

    // A new relay and a connection to it, named by its address text; none
    // (with a test failure) when either fails.
    std::shared_ptr<network::connection::RelayConnection> connect(std::uint64_t latency_ms = 0);

private:
    rt::Runtime network_{rt::Runtime::multi_thread(2, "relay-test")};
    std::vector<std::unique_ptr<testbed::relay::TestRelay>> relays_;
    std::vector<std::shared_ptr<network::connection::RelayTransport>> clients_;
};

class NetworkManagerTest : public ::testing::Test {
protected:
    std::string add_identity(const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                             std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>()) {
        listeners_.push_back(listener);
        return network::register_local_identity(*manager_, identity, std::move(listener));
    }

    // Enters `connection` in the pool under each of `names`.
    void add_relay(const std::shared_ptr<network::connection::RelayConnection>& connection,
                   std::initializer_list<std::string_view> names) {
        for (std::string_view name : names)
            manager_->relay_connections->insert(std::string(name), connection);
    }

    std::uint64_t dropped() const { return manager_->events.counters->dropped.load(); }
    std::uint64_t failed() const { return manager_->events.counters->failed.load(); }
    // Runs every job queued in the dispatcher.
    void run_events() { rt_.run_until_idle(); }

    // Made on first use; declared first, so its connections' runtime
    // outlives the manager that holds them.
    LoopbackRelays& loopback() { return loopback_ ? *loopback_ : loopback_.emplace(); }

    std::optional<LoopbackRelays> loopback_;
    rt::Runtime rt_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<network::NetworkManager> manager_ =
        network::create_network_manager(network::NetworkOptions{}, rt_.handle(), clock_);
    std::vector<std::shared_ptr<RecordingListener>> listeners_;
};

}  // namespace korvane::corvat::test
