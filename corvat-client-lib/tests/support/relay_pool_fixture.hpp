// Test fixture for the relay pool: a network manager on a runtime of two
// workers with a manual clock, so the pool's periods, back-off and time
// limits move only when the test says, while its connections to the
// testbed's relays on UDP loopback are real; a relay connector that fails
// or holds its underlay preparation on command; and waits for what the
// pool's detached tasks post. Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/config/network_config_reader.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::test {

// Prepares the way as told: at once, with an error, or only once released;
// connects over QUIC as the pool would without a connector.
class CommandedConnector final : public network::connection::RelayConnector {
public:
    rt::Task<std::expected<void, std::string>> prepare_underlay(std::string relay) override;
    rt::Task<std::expected<relay::transport::RelayQuicClient, std::string>> connect(
        std::string relay, std::shared_ptr<const relay::config::NetworkConfig> config) override;

    void fail_with(std::string error) { failure_ = std::move(error); }
    void hold() { hold_ = true; }
    void release() { release_.notify_one(); }
    std::size_t prepared() const { return prepared_.load(); }

private:
    std::mutex lock_;
    std::vector<std::string> relays_;
    std::optional<std::string> failure_;
    std::atomic<bool> hold_{false};
    rt::Notify release_;
    std::atomic<std::size_t> prepared_{0};
};

inline std::shared_ptr<const relay::config::NetworkConfig> builtin_network_config() {
    auto config = relay::config::load_builtin_network_config();
    EXPECT_TRUE(config) << (config ? "" : config.error());
    return std::make_shared<const relay::config::NetworkConfig>(config.value_or(relay::config::NetworkConfig{}));
}

// A loopback address on which nothing listens (bound once, then let go).
std::string unused_loopback_address();

class RelayPoolTest : public ::testing::Test {
protected:
    ~RelayPoolTest() override {
        if (!manager_) return;
        manager_->shutdown.send_replace(true);
        network::close_relay_connections(*manager_);
        manager_.reset();
    }

    void make_manager(std::vector<std::string> seeds, std::size_t target,
                      std::shared_ptr<network::connection::RelayConnector> connector = nullptr) {
        network::NetworkOptions options;
        options.seed_relays = std::move(seeds);
        options.target_relay_count = target;
        options.relay_connector = std::move(connector);
        options.network_config = builtin_network_config();
        manager_ = network::create_network_manager(std::move(options), rt_.handle(), clock_);
    }

    std::string add_identity(const std::shared_ptr<const relay::crypto::IdentityKey>& identity) {
        auto listener = std::make_shared<RecordingListener>();
        listeners_.push_back(listener);
        return network::register_local_identity(*manager_, identity, std::move(listener));
    }

    // The log lines of the identity that receives them, so far.
    std::vector<std::string> logs() const {
        std::vector<std::string> all;
        for (const auto& listener : listeners_) {
            auto lines = listener->logs();
            all.insert(all.end(), lines.begin(), lines.end());
        }
        return all;
    }
    std::size_t count_logs(std::string_view line) const {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
    }
    std::size_t count_logs_starting(std::string_view prefix) const {
        const auto lines = logs();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
    }

    // Waits (real time, at most 20 s) for `ready`; false when it never held.
    static bool wait_for(const std::function<bool()>& ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Waits until some task sleeps on the manual clock, then moves it on.
    void advance_once_asleep(rt::Duration by) {
        EXPECT_TRUE(wait_for([&] { return clock_->sleepers() > 0; }));
        clock_->advance(by);
    }
    bool wait_until_idle() {
        return wait_for([&] { return manager_->connecting_relays.empty(); });
    }

    void step() { network::pool::maintain_relay_connections(manager_, state_); }

    rt::Runtime rt_{rt::Runtime::multi_thread(2, "pool-test")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<network::NetworkManager> manager_;
    network::pool::RelayStepState state_;
    std::vector<std::shared_ptr<RecordingListener>> listeners_;
};

}  // namespace korvane::corvat::test
