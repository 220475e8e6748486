#include "corvat/network/network_manager.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "relay/circuit/circuit_record.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;

constexpr std::size_t kLogLabelLength = 8;

std::string new_log_label() {
    return relay::circuit::new_circuit_id().substr(0, kLogLabelLength);
}

std::shared_ptr<const relay::config::NetworkConfig> settings_or_default(
    std::shared_ptr<const relay::config::NetworkConfig> config) {
    return config ? std::move(config) : std::make_shared<const relay::config::NetworkConfig>();
}

std::uint64_t saturated(unsigned __int128 value) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return value > most ? most : static_cast<std::uint64_t>(value);
}

}  // namespace

NetworkManager::NetworkManager(NetworkOptions options, rt::Handle runtime_, std::shared_ptr<rt::Clock> clock_)
    : runtime(std::move(runtime_)),
      clock(std::move(clock_)),
      relay_event_cache(kRelayEventCacheEntries, kRelayEventCacheLifetime, platform::collections::Expiry::after_insert,
                        clock),
      circuit_request_cache(kCircuitRequestCacheEntries, kCircuitRequestCacheLifetime,
                            platform::collections::Expiry::after_insert, clock),
      log_label(new_log_label()),
      seed_relays(std::move(options.seed_relays)),
      ready_tick_period(options.ready_tick_period),
      relay_backoff(options.relay_backoff),
      target_relay_count(options.target_relay_count),
      relay_connector(std::move(options.relay_connector)),
      engine_profile(options.engine_profile),
      network_config(settings_or_default(std::move(options.network_config))),
      circuits(relay::circuit::new_circuit_manager(network_config, clock, runtime, log_label)),
      ack_attempts(relay::circuit::new_route_attempt_ledger<relay::api::AckToken, AckAttempt>(
          circuits, kAckAttemptCapacity, kAckAttemptExpiry)),
      route_evidence(relay::circuit::new_route_attempt_ledger<IdentityPair, RouteEvidence, IdentityPairHash>(
          circuits, kRouteEvidenceCapacity, kRouteEvidenceExpiry)),
      relay_connections(std::make_shared<connection::RelayConnectionTable>()),
      peer_directory(std::make_shared<platform::collections::ShardedMap<std::string, rt::Instant>>()),
      relay_failures(std::make_shared<relay::circuit::RelayFailureTable>()),
      stream_states(std::make_shared<stream_state::StreamStateRegistry>()),
      inbound_dedup(relay::circuit::MessageDedupLedger::create(clock)),
      ack_tracker(runtime),
      verification_failures(std::make_shared<std::atomic<std::uint64_t>>(0)),
      access_control(std::make_shared<const relay::access_control::AccessControl>(
          relay::access_control::new_access_control(network_config->access_control))),
      events(events::spawn_event_dispatcher(runtime)),
      shutdown(rt::watch::channel(false).first),
      peer_response_tasks(runtime),
      background_tasks(runtime),
      delivery(options.delivery_hooks ? std::move(options.delivery_hooks) : idle_delivery_hooks()) {}

NetworkManager::~NetworkManager() {
    // Verification tasks hold the circuit manager, which would otherwise
    // outlive the network layer that started them.
    relay::circuit::abort_background_tasks(circuits);
}

std::shared_ptr<NetworkManager> create_network_manager(NetworkOptions options, rt::Handle runtime) {
    return create_network_manager(std::move(options), std::move(runtime), rt::system_clock());
}

std::shared_ptr<NetworkManager> create_network_manager(NetworkOptions options, rt::Handle runtime,
                                                       std::shared_ptr<rt::Clock> clock) {
    return std::make_shared<NetworkManager>(std::move(options), std::move(runtime), std::move(clock));
}

void set_circuit_hop_range(NetworkManager& manager, std::uint64_t minimum, std::uint64_t maximum) {
    relay::circuit::set_hop_range(*manager.circuits, minimum, maximum);
}

void close_relay_connections(NetworkManager& manager) {
    // A connection kept under two names is closed once; closing takes the
    // transport's lock, so it happens outside the table's shard locks.
    std::vector<std::shared_ptr<connection::RelayTransport>> transports;
    std::unordered_set<const connection::RelayTransport*> seen;
    manager.relay_connections->for_each([&](const std::string&, const std::shared_ptr<connection::RelayConnection>& c) {
        const auto& transport = c->channel_view.transport;
        if (transport && seen.insert(transport.get()).second) transports.push_back(transport);
    });
    for (const auto& transport : transports)
        transport->close();
}

void abort_network_tasks(NetworkManager& manager) {
    manager.ack_tracker.tasks.abort_all();
}

std::vector<CircuitSummary> circuit_summaries(const NetworkManager& manager) {
    std::vector<CircuitSummary> summaries;
    manager.circuits->circuits.for_each(
        [&](const relay::circuit::CircuitId& id, const relay::circuit::CircuitRecord& c) {
            summaries.push_back(CircuitSummary{
                .id = id,
                .hop_count = c.path.size(),
                .emitted_blocks = c.use_count,
                .round_trip_us = c.latency_us ? std::optional<std::uint64_t>(saturated(*c.latency_us)) : std::nullopt,
                .retired = c.retired,
            });
        });
    std::ranges::sort(summaries, {}, &CircuitSummary::id);
    return summaries;
}

}  // namespace korvane::corvat::network
