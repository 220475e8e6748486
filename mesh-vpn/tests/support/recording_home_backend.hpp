// Test helper: a Home network backend for the service's sessions that
// changes nothing and records every call. Results are injected (a failure
// per operation), an operation can be held until the test lets it go, and
// each activation's monitor runs until the test ends it with a result. The
// tunnel is /dev/null unless the test opens its own (a real TUN device).
#pragma once

#include <fcntl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home_helper/server/home_network_backend.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::test_support {

class RecordingHomeBackend final : public mesh_vpn::home_helper::server::HomeNetworkBackend {
public:
    using ServiceError = mesh_vpn::errors::ServiceError;
    template <class T>
    using Task = platform::runtime::Task<T>;
    using Monitor = platform::runtime::JoinHandle<std::expected<void, ServiceError>>;

    // How a monitor ends: with this result, once the test says so.
    struct MonitorEnd {
        platform::runtime::Notify ended;
        std::expected<void, ServiceError> result;
    };

    class Network final : public mesh_vpn::home_helper::server::ActiveHomeNetwork {
    public:
        Network(platform::io::OwnedFd tunnel, Monitor monitor)
            : tunnel_(std::move(tunnel)), monitor_(std::move(monitor)) {}
        std::string_view interface_name() const override { return "korvane0"; }
        std::uint32_t interface_index() const override { return 7; }
        int tunnel_descriptor() const override { return tunnel_.get(); }
        Monitor& monitor() override { return monitor_; }

    private:
        platform::io::OwnedFd tunnel_;
        Monitor monitor_;
    };

    // Injected outcomes; nothing means success.
    std::optional<ServiceError> preflight_failure;
    std::optional<ServiceError> activate_failure;
    std::optional<ServiceError> add_relays_failure;
    std::optional<ServiceError> tear_down_failure;
    // Opens the tunnel of each activation.
    std::function<platform::io::OwnedFd()> open_tunnel = [] {
        return platform::io::OwnedFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    };

    // Holds activations until `release_activation` lets the next one go.
    void hold_activation() {
        const std::lock_guard lock(mutex_);
        hold_activation_ = true;
    }
    void release_activation() { activation_gate_.notify_one(); }

    // Ends the newest activation's monitor with `result`.
    void end_monitor(std::expected<void, ServiceError> result) {
        const std::lock_guard lock(mutex_);
        monitor_end_->result = std::move(result);
        monitor_end_->ended.notify_one();
    }

    int preflights() const { return count(preflights_); }
    int activations() const { return count(activations_); }
    int activations_started() const { return count(activations_started_); }
    int tear_downs() const { return count(tear_downs_); }
    std::vector<std::vector<mesh_vpn::home_helper::IpAddress>> relay_additions() const {
        const std::lock_guard lock(mutex_);
        return relay_additions_;
    }
    // The service's descriptor of the newest tunnel (-1 before the first).
    int newest_tunnel() const {
        const std::lock_guard lock(mutex_);
        return newest_tunnel_;
    }

    Task<std::expected<std::unique_ptr<mesh_vpn::home_helper::server::HomePreflight>, ServiceError>> preflight(
        const mesh_vpn::home_helper::server::HomeServiceContext&) override {
        const std::lock_guard lock(mutex_);
        ++preflights_;
        if (preflight_failure) co_return std::unexpected(*preflight_failure);
        co_return std::make_unique<mesh_vpn::home_helper::server::HomePreflight>();
    }

    Task<std::expected<std::unique_ptr<mesh_vpn::home_helper::server::ActiveHomeNetwork>, ServiceError>> activate(
        const mesh_vpn::home_helper::protocol::HomeActivation&,
        std::unique_ptr<mesh_vpn::home_helper::server::HomePreflight>,
        const mesh_vpn::home_helper::server::HomeServiceContext&) override {
        bool hold = false;
        {
            const std::lock_guard lock(mutex_);
            ++activations_started_;
            hold = hold_activation_;
        }
        if (hold) co_await activation_gate_.notified();
        const std::lock_guard lock(mutex_);
        if (activate_failure) co_return std::unexpected(*activate_failure);
        ++activations_;
        monitor_end_ = std::make_shared<MonitorEnd>();
        auto monitor = platform::runtime::spawn(run_monitor(monitor_end_));
        auto tunnel = open_tunnel();
        newest_tunnel_ = tunnel.get();
        co_return std::make_unique<Network>(std::move(tunnel), std::move(monitor));
    }

    Task<std::expected<void, ServiceError>> add_relays(mesh_vpn::home_helper::server::ActiveHomeNetwork&,
                                                       std::vector<mesh_vpn::home_helper::IpAddress> relays) override {
        const std::lock_guard lock(mutex_);
        if (add_relays_failure) co_return std::unexpected(*add_relays_failure);
        relay_additions_.push_back(std::move(relays));
        co_return std::expected<void, ServiceError>{};
    }

    Task<std::expected<void, ServiceError>> tear_down(
        std::unique_ptr<mesh_vpn::home_helper::server::ActiveHomeNetwork> active) override {
        active->monitor().abort();
        const std::lock_guard lock(mutex_);
        ++tear_downs_;
        if (tear_down_failure) co_return std::unexpected(*tear_down_failure);
        co_return std::expected<void, ServiceError>{};
    }

private:
    static Task<std::expected<void, ServiceError>> run_monitor(std::shared_ptr<MonitorEnd> end) {
        co_await end->ended.notified();
        co_return std::move(end->result);
    }

    int count(const int& value) const {
        const std::lock_guard lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    bool hold_activation_ = false;
    platform::runtime::Notify activation_gate_;
    std::shared_ptr<MonitorEnd> monitor_end_;
    int preflights_ = 0;
    int activations_started_ = 0;
    int activations_ = 0;
    int tear_downs_ = 0;
    int newest_tunnel_ = -1;
    std::vector<std::vector<mesh_vpn::home_helper::IpAddress>> relay_additions_;
};

}  // namespace korvane::test_support
