#include "mesh_vpn/mesh/mesh_start.hpp"

#include <fmt/format.h>

#include <utility>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/mesh_race.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "relay/config/builtin_network_text.hpp"
#include "relay/config/network_config_reader.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {

namespace rt = platform::runtime;
namespace network = corvat::network;
namespace logging = platform::logging;
using logging::field;

bool coin_flip() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) != 0;
}

namespace {

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// The relay client's start settings, in the order the manager takes them.
network::NetworkOptions engine_network_options(const MeshEngineStart& start,
                                               std::shared_ptr<const relay::config::NetworkConfig> config,
                                               std::shared_ptr<UnderlayPolicy> underlay) {
    using namespace std::chrono_literals;
    network::NetworkOptions options;
    options.seed_relays = start.seed_relays;
    options.ready_tick_period = std::chrono::seconds(config->routing.maintenance_interval_seconds);
    options.relay_backoff = network::RelayBackoffPolicy{2s, 30s, 30s, 30s, 2, 16};
    options.target_relay_count = start.seed_relays.size();
    options.relay_connector = std::move(underlay);
    options.engine_profile = corvat::client::EngineProfile::LiveOnly;
    options.network_config = std::move(config);
    return options;
}

rt::Task<std::monostate> startup_cancelled(rt::CancellationToken token) {
    co_await token.cancelled();
    co_return std::monostate{};
}

rt::Task<std::monostate> relay_event(rt::Notify::Subscription subscription) {
    co_await subscription.wait();
    co_return std::monostate{};
}

}  // namespace

std::expected<relay::config::NetworkConfig, ServiceError> engine_network_config() {
    auto parsed = relay::config::parse_network_config(relay::config::builtin_network_config_text());
    if (!parsed) return errors::config_error("embedded circuit configuration is invalid: " + parsed.error().text());
    if (auto checked = relay::config::check_network_config(*parsed); !checked) {
        return errors::config_error(std::move(checked.error()));
    }
    parsed->scaling.target_bps = static_cast<double>(parsed->bandwidth.capacity_bytes_per_second);
    return std::move(*parsed);
}

rt::Task<std::expected<void, ServiceError>> wait_for_first_relay(std::shared_ptr<network::NetworkManager> manager,
                                                                 std::shared_ptr<RelaySignal> signal,
                                                                 rt::CancellationToken startup) {
    for (;;) {
        auto subscription = signal->relay_connections.subscribe();
        if (network::connected_relay_count(*manager) > 0) co_return std::expected<void, ServiceError>{};
        rt::Task<std::monostate> cancelled = startup_cancelled(startup);
        rt::Task<std::monostate> changed = relay_event(std::move(subscription));
        auto woken = co_await race_unordered(std::move(cancelled), std::move(changed));
        if (woken.index() == 0) co_return state_error("startup cancelled");
    }
}

rt::Task<std::expected<RunningMeshEngine, ServiceError>> run_mesh_engine(MeshEngineStart start) {
    if (start.seed_relays.empty()) co_return errors::config_error("VPN requires at least one configured seed relay");
    telemetry::set_relay_observation_capacity(*start.status_hub, start.seed_relays.size());
    std::shared_ptr<rt::Clock> clock = start.clock ? start.clock : rt::system_clock();
    const rt::Instant started = clock->now();

    auto config = engine_network_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    const auto client_max_bytes_per_second = static_cast<std::uint64_t>(config->scaling.target_bps);
    auto shared_config = std::make_shared<const relay::config::NetworkConfig>(std::move(*config));

    EngineParts parts = make_engine_parts(start.requested_routes, start.underlay_hook, start.status_hub, clock);
    auto manager = network::create_network_manager(engine_network_options(start, shared_config, parts.underlay),
                                                   rt::Handle::current(), clock);
    network::set_circuit_hop_range(*manager, 1, kMostCircuitRelays);
    parts.relay_signal->set_manager(manager);

    const std::string key = network::register_local_identity(*manager, start.identity, parts.observer);
    if (!network::attach_identity_receiver(*manager, key, parts.inbox.handler, start.peer_access)) {
        co_return state_error("VPN identity is not registered with the network engine");
    }
    network::start_identity_receive_task(manager, key);
    network::start_network_background(manager);

    AssembledEngine assembled = assemble_mesh_engine(parts, manager, key, start.status_hub);
    std::shared_ptr<MeshEngine> engine = assembled.engine;
    rt::Task<void> tasks_started =
        start_engine_tasks(engine, rt::Handle::current(), std::move(assembled.evidence_records));
    co_await std::move(tasks_started);

    rt::Task<std::expected<void, ServiceError>> first_relay =
        wait_for_first_relay(manager, parts.relay_signal, start.startup);
    auto ready = co_await rt::timeout(*clock, kFirstRelayDeadline, std::move(first_relay));
    if (ready && *ready) {
        const rt::Duration elapsed = clock->now() - started;
        KLOG_INFO(kMeshLogTarget, "first relay ready",
                  field("elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                  field("connected_relays", network::connected_relay_count(*manager)),
                  field("client_max_bytes_per_second", client_max_bytes_per_second));
        co_return RunningMeshEngine{.engine = std::move(engine), .inbox = std::move(parts.inbox.inbox)};
    }
    if (!ready) {
        std::string diagnostics = parts.observer->relay_attempt_diagnostics();
        rt::Task<void> stopped = shutdown_mesh_engine(std::move(engine));
        co_await std::move(stopped);
        std::string text = fmt::format("no relay became ready within {} seconds: {}; startup timer: {}",
                                       std::chrono::duration_cast<std::chrono::seconds>(kFirstRelayDeadline).count(),
                                       diagnostics, rt::Elapsed::message());
        ServiceError error{ServiceError::RelayReadinessTimeout{std::move(text)}};
        KLOG_WARN(kMeshLogTarget, "VPN relay readiness deadline elapsed", field("error", errors::to_string(error)));
        co_return std::unexpected(std::move(error));
    }
    ServiceError failed = std::move(ready->error());
    rt::Task<void> stopped = shutdown_mesh_engine(std::move(engine));
    co_await std::move(stopped);
    co_return std::unexpected(std::move(failed));
}

}  // namespace korvane::mesh_vpn::mesh
