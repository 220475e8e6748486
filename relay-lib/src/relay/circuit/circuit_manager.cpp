#include "relay/circuit/circuit_manager.hpp"

#include <fmt/format.h>

#include "platform/logging/logger.hpp"
#include "relay/circuit/route_balance.hpp"

#include <algorithm>
#include <thread>

namespace korvane::relay::circuit {
namespace {

std::uint64_t configured_capacity(const config::NetworkConfig& config) {
    return std::max<std::uint64_t>(config.routing.max_circuits, 1);
}

std::size_t verification_permit_count() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 2 : 2 * std::size_t{processors};
}

std::expected<pow::DifficultyPolicy, std::string> identity_policy(const config::NetworkConfig& config) {
    auto policy = pow::validate_handshake_difficulty(config.difficulty.relay_handshake.difficulty(),
                                                     config.difficulty.client_handshake.difficulty(),
                                                     config.difficulty.cmd_difficulty);
    if (!policy) return std::unexpected(pow::message(policy.error()));
    return std::move(*policy);
}

// A relay's new policy reaches route selection and every circuit that
// starts at the relay.
void adopt_relay_difficulty(CircuitManager& manager, std::string_view relay, const RelayDifficulty& policy,
                            bool changed) {
    if (changed) manager.quality_generation.fetch_add(1, std::memory_order_acq_rel);
    manager.circuits.for_each_mut([&](const CircuitId&, CircuitRecord& record) {
        if (record.path.size() >= 2 && record.path[1].identity == relay)
            record.first_relay_difficulty = policy.difficulty;
    });
}

}  // namespace

CircuitManager::CircuitManager(std::shared_ptr<const config::NetworkConfig> config_,
                               std::shared_ptr<platform::runtime::Clock> clock_, platform::runtime::Handle handle,
                               std::string log_label_)
    : config(std::move(config_)),
      clock(std::move(clock_)),
      log_label(std::move(log_label_)),
      max_circuits(configured_capacity(*config)),
      verification_tasks(std::move(handle)),
      verification_permits(verification_permit_count()),
      relay_difficulty_policies(configured_capacity(*config),
                                [this](std::string_view relay, const RelayDifficulty& policy, bool changed) {
                                    adopt_relay_difficulty(*this, relay, policy, changed);
                                }),
      relay_assignments(relay_difficulty_policies, quality_generation),
      identity_difficulty_policy(identity_policy(*config)),
      route_leases(kRouteLeaseEntries, kRouteLeaseIdle, platform::collections::Expiry::after_access, clock),
      route_balancers(configured_capacity(*config), kRouteLeaseIdle, platform::collections::Expiry::after_access,
                      clock),
      link_report_cache(kLinkReportEntries, kLinkReportLifetime, platform::collections::Expiry::after_insert, clock) {}

std::shared_ptr<CircuitManager> new_circuit_manager(std::shared_ptr<const config::NetworkConfig> config,
                                                    std::shared_ptr<platform::runtime::Clock> clock,
                                                    platform::runtime::Handle handle, std::string log_label) {
    return std::make_shared<CircuitManager>(std::move(config), std::move(clock), std::move(handle),
                                            std::move(log_label));
}

std::expected<void, DifficultyInstallError> build_identity_difficulty_policy(CircuitManager& manager,
                                                                             std::string_view relay,
                                                                             const pow::Difficulty& difficulty,
                                                                             std::uint32_t work_quantum) {
    return build_identity_difficulty_policy(manager.relay_difficulty_policies, relay, difficulty, work_quantum);
}

platform::runtime::Duration circuit_setup_timeout(const CircuitManager& manager) {
    using Seconds = std::chrono::duration<std::uint64_t>;
    // Far beyond any setting, and still representable as a duration.
    constexpr std::uint64_t ceiling =
        std::chrono::duration_cast<Seconds>(platform::runtime::Duration::max()).count() / 2;
    const std::uint64_t seconds = std::clamp<std::uint64_t>(manager.config->routing.verify_timeout_secs, 1, ceiling);
    return std::chrono::duration_cast<platform::runtime::Duration>(Seconds(seconds));
}

void signal_circuit_change(CircuitManager& manager) {
    manager.change_counter.fetch_add(1, std::memory_order_acq_rel);
    manager.change_notify.notify_waiters();
}

std::uint64_t circuit_change_generation(const CircuitManager& manager) {
    return manager.change_counter.load(std::memory_order_acquire);
}

platform::runtime::Notify::Subscription circuit_change_subscription(const CircuitManager& manager) {
    return manager.change_notify.subscribe();
}

void set_hop_range(CircuitManager& manager, std::uint64_t min, std::uint64_t max) {
    const std::uint64_t min_hops = std::max<std::uint64_t>(min, 1);
    const std::uint64_t max_hops = std::max(max, min_hops);
    manager.min_hops.store(min_hops);
    manager.max_hops.store(max_hops);
    KLOG_INFO(kStorageLogTarget, fmt::format("CircuitManager: Updated hop range to {} - {}", min_hops, max_hops),
              platform::logging::field("log_label", manager.log_label));
}

std::uint64_t raise_circuit_capacity(CircuitManager& manager, std::uint64_t wanted) {
    const std::uint64_t capacity = std::max(configured_capacity(*manager.config), wanted);
    manager.max_circuits.store(capacity);
    return capacity;
}

std::uint64_t circuit_capacity(const CircuitManager& manager) {
    return manager.max_circuits.load();
}

std::vector<std::string> target_attachment_relays(const CircuitManager& manager, std::string_view target) {
    std::shared_lock guard(manager.route_graph_lock);
    return routing::attached_relays(manager.route_graph, target);
}

bool target_attached_to_relay(const CircuitManager& manager, std::string_view target, std::string_view relay) {
    std::shared_lock guard(manager.route_graph_lock);
    return routing::is_attached_relay(manager.route_graph, target, relay);
}

}  // namespace korvane::relay::circuit
