// The relay client's pool of multi-hop circuits and the owner of every table
// the circuit code shares: the circuits themselves, their session slots, the
// route graph that paths are planned over, the relays' difficulty policies,
// and the tables of verification, health and route selection. The network
// layer makes one per network manager with `new_circuit_manager` and hands it
// by shared pointer to its tasks; every operation may run on any task at the
// same time and none waits.
//
// Every change of the pool advances `change_counter` and then wakes everyone
// waiting on `change_notify`. Those wake-ups are not stored: a task that
// waits for a change takes `circuit_change_subscription` before it looks at
// the pool, then awaits it.
//
// Lock order: `insertion_lock`, then a shard of `circuits`, then a shard of
// `circuit_health`, then a shard of `target_strikes` (read only), then
// `session_slots`; the route graph's lock and the difficulty table's are
// taken alone. Notifiers are notified after every lock is given up, and no
// lock is held across a suspension point.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "relay/circuit/verification_tasks.hpp"

#include "platform/collections/expiring_cache.hpp"
#include "platform/collections/sharded_map.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay/api/route_block_source.hpp"
#include "relay/circuit/circuit_health.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/circuit/pending_setup_response.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "relay/circuit/relay_identity_assignments.hpp"
#include "relay/circuit/route_lease.hpp"
#include "relay/circuit/session_slot_pool.hpp"
#include "relay/config/network_config.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "relay/routing/route_graph.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::relay::circuit {

// Where the pool's own events go.
inline constexpr std::string_view kStorageLogTarget = "relay_lib::circuit::storage";

// Route leases: at most this many, each forgotten this long after its last use.
inline constexpr std::size_t kRouteLeaseEntries = 2048;
inline constexpr std::chrono::seconds kRouteLeaseIdle{600};

// The verified sessions of one circuit (circuit_session_set.hpp).
struct CircuitSessionSet;
// One route key's circuit balancer (route_balance.hpp).
struct RouteBalancer;

// Unreachable-peer reports handled lately: BLAKE3 of reporter, a zero byte
// and the reported identity; at most this many, each kept this long.
using LinkReportKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kLinkReportEntries = 256;
inline constexpr std::chrono::seconds kLinkReportLifetime{5};

using CircuitTable = platform::collections::ShardedMap<CircuitId, CircuitRecord>;

// A target's strikes from overdue acknowledgements, forgotten at `expires_at`.
struct TargetStrikes {
    platform::runtime::Instant expires_at{};
    std::uint32_t strikes = 0;
};

// Payload builders (chat blocks, block refreshes) get their routed blocks
// from the pool as a `RouteBlockSource`.
struct CircuitManager final : api::RouteBlockSource {
    // Use `new_circuit_manager`.
    CircuitManager(std::shared_ptr<const config::NetworkConfig> config, std::shared_ptr<platform::runtime::Clock> clock,
                   platform::runtime::Handle handle, std::string log_label);
    CircuitManager(const CircuitManager&) = delete;
    CircuitManager& operator=(const CircuitManager&) = delete;

    // `prepare_routed_block` (routed_block_preparation.hpp) with the
    // difficulty as its base, then mined on the calling thread. The block's
    // `route` is the text of the circuit it was built over; an
    // `original_route` is that text of an earlier block and names the
    // circuit to build over.
    std::expected<api::RouteBlock, std::string> create_route_block(
        std::string_view target, std::vector<std::uint8_t> payload, const pow::Difficulty& difficulty,
        const crypto::IdentityKey& identity, std::optional<std::span<const std::uint8_t>> original_route) override;

    // The relay network settings; the pool reads `routing.verify_timeout_secs`,
    // `routing.circuit_max_blocks` and `routing.max_circuits`.
    const std::shared_ptr<const config::NetworkConfig> config;
    // Every instant of the circuit code comes from here.
    const std::shared_ptr<platform::runtime::Clock> clock;
    // The owning network manager's 8-character label, which its events
    // carry; empty for a pool of its own.
    const std::string log_label;

    // The pool.
    CircuitTable circuits;
    // Held by every insertion into `circuits` and by verification reservations.
    std::mutex insertion_lock;
    std::atomic<std::uint64_t> change_counter{0};
    platform::runtime::Notify change_notify;
    // Bounds of the number of relays in a path.
    std::atomic<std::uint64_t> min_hops{1};
    std::atomic<std::uint64_t> max_hops{3};
    // Circuit capacity, never below 1; retired circuits count against it.
    std::atomic<std::uint64_t> max_circuits;
    std::atomic<std::uint64_t> planning_epoch{0};
    SessionSlotPool session_slots;
    // Advanced whenever something route selection scores changes.
    std::atomic<std::uint64_t> quality_generation{0};

    // Verifications stored that made a circuit reach a new identity.
    std::atomic<std::uint64_t> verified_circuit_count{0};
    // What the last plan saw (the change counter and the verified-circuit
    // count), so the planner can tell whether to plan again.
    struct PlanningState {
        std::mutex lock;
        bool planned = false;
        std::uint64_t change_counter_seen = 0;
        std::uint64_t other_counter_seen = 0;
    } planning_state;

    // Verification.
    platform::collections::ShardedSet<CircuitId> verification_reservations;
    // Created at 0 on first use; advanced by every session invalidation.
    platform::collections::ShardedMap<CircuitId, std::uint64_t> circuit_revisions;
    struct LastVerified {
        std::mutex lock;
        std::optional<platform::runtime::Instant> at;
    } last_verified_at;
    platform::collections::ShardedMap<CircuitId, std::shared_ptr<CircuitSessionSet>> circuit_sessions;
    // Earliest hop-session expiry -> the circuits whose sets expire first
    // then. Taken after a removal from `circuit_sessions`, never while a
    // shard of `circuits` is held.
    struct SessionDeadlines {
        std::mutex lock;
        std::map<platform::runtime::Instant, std::set<CircuitId>> by_expiry;
    } session_deadlines;
    // Verification rounds waiting for their endpoint's answer, by request
    // challenge.
    PendingSetupResponses pending_setup_responses;
    VerificationTasks verification_tasks;
    platform::runtime::Semaphore verification_permits;

    // A circuit can only start at a relay that has an entry here. Holds at
    // most max(routing `max_circuits`, 1) relays; every new or changed
    // policy advances `quality_generation` and is copied to the circuits
    // that start at its relay.
    RelayDifficultyPolicy relay_difficulty_policies;
    // The bandwidth assignments behind those policies, per relay and local
    // identity: the attachments under which an identity sends through a
    // relay (`lookup_target_attachment`). Each change they make advances
    // `quality_generation`.
    RelayIdentityAssignments relay_assignments;
    // Built from the settings' difficulty section, or why it could not be.
    const std::expected<pow::DifficultyPolicy, std::string> identity_difficulty_policy;
    // Numbers the identity channels of the client's relay connections in
    // the order they are made (fetch-and-add), so that an assignment from a
    // newer channel supersedes an older one's.
    std::atomic<std::uint64_t> channel_sequence{0};

    // The known relay network; `route_graph` is read and written only under
    // `route_graph_lock`.
    mutable std::shared_mutex route_graph_lock;
    routing::RouteGraph route_graph;
    // Advanced after each change of the route graph from a node record, once
    // `route_graph_lock` is given up; then every current waiter on
    // `route_change_notify` (the network layer's route users) is woken.
    std::atomic<std::uint64_t> route_graph_version{0};
    platform::runtime::Notify route_change_notify;

    // Health and route selection. Created on first need for a stored
    // circuit, removed with it.
    platform::collections::ShardedMap<CircuitId, CircuitHealth> circuit_health;
    // Target -> its strikes and when they lapse; `strike_count` estimates
    // the entries (0 lets readers skip the table).
    platform::collections::ShardedMap<std::string, TargetStrikes> target_strikes;
    std::atomic<std::uint64_t> strike_count{0};
    // An earlier acknowledgement deadline arose, or a probe timer changed.
    platform::runtime::Notify health_notify;
    // A circuit wants re-verification, or a stored verification changed
    // what route selection sees or made a circuit reach a new identity.
    platform::runtime::Notify reverify_notify;
    // A circuit became unusable for a target or altogether.
    platform::runtime::Notify usability_notify;
    // The deadline the circuit scheduler sleeps for.
    struct ArmedDeadline {
        std::mutex lock;
        std::optional<platform::runtime::Instant> at;
    } armed_health_deadline;
    platform::collections::ExpiringCache<RouteKey, RouteLease> route_leases;
    // Route key -> its balancer, whose mutex serialises the route's slow-path
    // selections; at most max(routing `max_circuits`, 1) entries, each
    // forgotten `kRouteLeaseIdle` after its last use.
    platform::collections::ExpiringCache<RouteKey, std::shared_ptr<RouteBalancer>> route_balancers;
    // How long one unit of proof of work takes on this machine; the send
    // paths feed it after each mining job, route selection reads it.
    pow::PowRateEstimator pow_rate_estimator;
    platform::collections::ExpiringCache<LinkReportKey, bool> link_report_cache;
};

// Every table empty, counters at 0, hop range 1 to 3, capacity
// max(routing `max_circuits`, 1). The verification tasks run on `handle`.
std::shared_ptr<CircuitManager> new_circuit_manager(
    std::shared_ptr<const config::NetworkConfig> config, std::shared_ptr<platform::runtime::Clock> clock,
    platform::runtime::Handle handle = platform::runtime::Handle::current(), std::string log_label = {});

// Called by the relay client's shutdown, the mesh bridge's orderly stop and
// the release of the network manager, before the manager is let go.
inline void abort_background_tasks(const std::shared_ptr<CircuitManager>& manager) {
    if (manager) manager->verification_tasks.abort_all();
}

// Stores the relay's difficulty and work quantum in
// `relay_difficulty_policies`: a new or different policy advances
// `quality_generation`, and every circuit whose first relay it is gets the
// difficulty as its `first_relay_difficulty`. Refused when the difficulty is
// invalid, the quantum is 0, or the relay is new and the table is full.
std::expected<void, DifficultyInstallError> build_identity_difficulty_policy(CircuitManager& manager,
                                                                             std::string_view relay,
                                                                             const pow::Difficulty& difficulty,
                                                                             std::uint32_t work_quantum);

// max(routing `verify_timeout_secs`, 1) seconds.
platform::runtime::Duration circuit_setup_timeout(const CircuitManager& manager);

// Advances `change_counter`, then wakes every current waiter.
void signal_circuit_change(CircuitManager& manager);
std::uint64_t circuit_change_generation(const CircuitManager& manager);
// A waiter that completes at the next change signalled after this call.
platform::runtime::Notify::Subscription circuit_change_subscription(const CircuitManager& manager);

// Stores min_hops = max(min, 1) and max_hops = max(max, min_hops), and logs
// "CircuitManager: Updated hop range to {min} - {max}".
void set_hop_range(CircuitManager& manager, std::uint64_t min, std::uint64_t max);

// Sets the capacity to max(routing `max_circuits`, wanted, 1) and returns
// it, so a later smaller `wanted` lowers it again.
std::uint64_t raise_circuit_capacity(CircuitManager& manager, std::uint64_t wanted);
std::uint64_t circuit_capacity(const CircuitManager& manager);

// The relays the target is attached to in the route graph, sorted, each once.
std::vector<std::string> target_attachment_relays(const CircuitManager& manager, std::string_view target);
// Whether `relay` is one of them.
bool target_attached_to_relay(const CircuitManager& manager, std::string_view target, std::string_view relay);

}  // namespace korvane::relay::circuit
