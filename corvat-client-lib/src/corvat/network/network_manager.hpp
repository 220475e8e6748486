// The relay client's network layer as one shared object (`NetworkManager`):
// the relay connection pool, the registered local identities, the circuit
// manager, the acknowledgement bookkeeping, the event dispatcher, the
// notifiers that wake the background tasks and the task sets that hold
// them. One per relay client, made by `create_network_manager` and shared
// by pointer between its creator and every task it starts; tasks that must
// not keep it alive hold a weak pointer and end once it is gone.
//
// Every member may be used from any task and thread. Sharded tables lock
// one shard per access and no lookup holds a shard across a wait.
// `identity_lock` serialises registration, unregistration and route
// confirmation, is held only inside synchronous steps, and is taken before
// any shard of `identities` or of a connection's identity table, never
// after. The task-set locks are held only to add, reap or abort tasks.
//
// Released with its last strong reference: every member goes with it, the
// tasks still in its task sets and the circuit manager's verification tasks
// are aborted, and the event dispatcher ends once it has run what was
// already queued.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvat/events/event_dispatcher.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/delivery_hooks.hpp"
#include "corvat/network/local_identity_entry.hpp"
#include "corvat/network/locked_task_set.hpp"
#include "corvat/network/network_options.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "corvat/network/route_attempts.hpp"
#include "corvat/network/stream_state/stream_state_registry.hpp"
#include "platform/collections/expiring_cache.hpp"
#include "platform/collections/sharded_map.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/message_dedup_ledger.hpp"
#include "relay/circuit/relay_failure_records.hpp"
#include "relay/dht/node_record.hpp"

namespace korvane::corvat::network {

// Gossip notices reported lately, so each is reported once in this time.
inline constexpr std::size_t kRelayEventCacheEntries = 256;
inline constexpr std::chrono::seconds kRelayEventCacheLifetime{5};
// Identities whose circuits were requested lately.
inline constexpr std::size_t kCircuitRequestCacheEntries = 256;
inline constexpr std::chrono::milliseconds kCircuitRequestCacheLifetime{100};
// Acknowledgement sends under way, and those waiting for a route.
inline constexpr std::size_t kAckSendPermits = 64;
inline constexpr std::size_t kAckRouteWaitPermits = 256;
// Peer-session answers under way.
inline constexpr std::size_t kPeerResponsePermits = 32;

// Sending acknowledgements of received messages.
struct AckTracker {
    explicit AckTracker(platform::runtime::Handle handle) : tasks(std::move(handle)) {}

    platform::runtime::Semaphore send_permits{kAckSendPermits};
    platform::runtime::Semaphore route_wait_permits{kAckRouteWaitPermits};
    // Sender identity -> its acknowledgements in flight.
    struct InFlight {
        std::mutex lock;
        std::unordered_map<std::string, std::uint32_t, platform::hashing::KeyedHash, std::equal_to<>> by_sender;
    };
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
    LockedTaskSet tasks;
};

struct NetworkManager {
    // Use `create_network_manager`.
    NetworkManager(NetworkOptions options, platform::runtime::Handle runtime,
                   std::shared_ptr<platform::runtime::Clock> clock);
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    platform::runtime::Handle runtime;
    // Every instant of the network layer comes from here.
    std::shared_ptr<platform::runtime::Clock> clock;
    // Notice key -> reported; each notice once in 5 s.
    platform::collections::ExpiringCache<std::string, bool> relay_event_cache;
    // Identity key -> requested; circuits at most once in 100 ms.
    platform::collections::ExpiringCache<std::string, bool> circuit_request_cache;
    // The first 8 characters of a random version-4 UUID; every maintenance
    // event starts with it in square brackets.
    const std::string log_label;
    // The creation options, `network_config` apart.
    const std::vector<std::string> seed_relays;
    const platform::runtime::Duration ready_tick_period;
    const RelayBackoffPolicy relay_backoff;
    const std::size_t target_relay_count;
    const std::shared_ptr<connection::RelayConnector> relay_connector;
    const client::EngineProfile engine_profile;
    const std::shared_ptr<const relay::config::NetworkConfig> network_config;
    // Built from `network_config`, with `log_label`.
    const std::shared_ptr<relay::circuit::CircuitManager> circuits;
    std::unique_ptr<AckAttemptLedger> ack_attempts;
    std::unique_ptr<RouteEvidenceLedger> route_evidence;
    const std::shared_ptr<connection::RelayConnectionTable> relay_connections;
    platform::collections::ShardedMap<std::string, LocalIdentityEntry> identities;
    // Identities whose route announcement is still due.
    platform::collections::ShardedSet<std::string> pending_announcements;
    // Relays that completed a connection at least once.
    platform::collections::ShardedSet<std::string> known_relays;
    // Node identity -> when a relay last told of it joining or reconnecting.
    const std::shared_ptr<platform::collections::ShardedMap<std::string, platform::runtime::Instant>> peer_directory;
    // Relay name -> its failed attempts.
    const std::shared_ptr<relay::circuit::RelayFailureTable> relay_failures;
    const std::shared_ptr<stream_state::StreamStateRegistry> stream_states;
    // Chat messages handed to the application lately, so that each reaches
    // it once however often it arrives.
    const std::shared_ptr<relay::circuit::MessageDedupLedger> inbound_dedup;
    AckTracker ack_tracker;
    // Counted by circuit verification tasks, read and reset by maintenance.
    const std::shared_ptr<std::atomic<std::uint64_t>> verification_failures;
    // The access lists of every identity registered afterwards.
    const std::shared_ptr<const relay::access_control::AccessControl> access_control;
    platform::runtime::Semaphore peer_response_permits{kPeerResponsePermits};
    // Stores one wake-up: the scheduler's relay step runs at once.
    platform::runtime::Notify reconnect_requested;
    // Stores one wake-up: the scheduler's maintenance step runs.
    platform::runtime::Notify routes_changed;
    // Wakes every announcement task waiting now.
    platform::runtime::Notify relay_connected;
    // Relays whose connect task runs.
    platform::collections::ShardedSet<std::string> connecting_relays;
    // Every callback into the application goes through it.
    events::EventDispatcher events;
    // True once the network layer stops.
    platform::runtime::watch::Sender<bool> shutdown;
    // The live receive staging tasks; closed and waited for at shutdown.
    platform::runtime::TaskTracker task_tracker;
    std::mutex identity_lock;
    PendingDeliveries pending_deliveries;
    LockedTaskSet peer_response_tasks;
    LockedTaskSet background_tasks;
    // 1 while a re-probe after a network change runs.
    std::atomic<std::uint8_t> network_change_pending{0};
    // Set once the scheduler was started.
    std::atomic<bool> background_started{false};
    // Reliable delivery, as the scheduler reaches it.
    const std::shared_ptr<DeliveryHooks> delivery;
};

// Starts only the event dispatcher, on `runtime`. Every instant comes from
// `clock` (the system clock in the first form).
std::shared_ptr<NetworkManager> create_network_manager(NetworkOptions options, platform::runtime::Handle runtime);
std::shared_ptr<NetworkManager> create_network_manager(NetworkOptions options, platform::runtime::Handle runtime,
                                                       std::shared_ptr<platform::runtime::Clock> clock);

// The hop range of new circuits: max(minimum, 1) to max(maximum, that).
void set_circuit_hop_range(NetworkManager& manager, std::uint64_t minimum, std::uint64_t maximum);

// Closes the QUIC transport of every relay connection; the entries stay.
void close_relay_connections(NetworkManager& manager);

// Aborts every acknowledgement send and leaves their set empty.
void abort_network_tasks(NetworkManager& manager);

struct CircuitSummary {
    relay::circuit::CircuitId id;
    // Path entries, the owner included.
    std::size_t hop_count = 0;
    // Blocks sent through the circuit.
    std::uint64_t emitted_blocks = 0;
    // The path round trip of the last stored verification.
    std::optional<std::uint64_t> round_trip_us;
    bool retired = false;

    friend bool operator==(const CircuitSummary&, const CircuitSummary&) = default;
};

// One summary per circuit of the pool, sorted by identifier in byte order.
std::vector<CircuitSummary> circuit_summaries(const NetworkManager& manager);

}  // namespace korvane::corvat::network
