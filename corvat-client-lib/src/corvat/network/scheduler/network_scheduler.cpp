#include "corvat/network/scheduler/network_scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/maintenance_steps.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/circuit/circuit_failures.hpp"
#include "relay/circuit/circuit_store.hpp"

namespace korvane::corvat::network::scheduler {
namespace {

namespace rt = platform::runtime;
using std::chrono::seconds;

constexpr std::string_view kUnknownAddress = "0.0.0.0";

// The events of one wait, in the order of their numbers.
enum Event : std::size_t {
    Shutdown = 0,
    Interval,
    ReconnectRequested,
    RoutesChanged,
    VerifiedCircuit,
    Health,
    Unusable,
    CircuitDeadline,
    DeferredTick,
    RelayDeadline,
    DeliveryDeadline,
    EventCount,
};

// A configured period of 0 would make the interval spin; it runs once a
// second instead.
rt::Duration interval_period(rt::Duration period) {
    return std::max(period, rt::Duration(seconds(1)));
}

// A periodic timer on the manager's clock whose first tick is due at once
// and which skips the ticks it missed.
struct TickInterval {
    rt::Duration period;
    rt::Instant next;

    void restart(rt::Duration new_period, rt::Instant now) {
        period = interval_period(new_period);
        next = now;
    }
    // After the tick due at `next` fired at `now`: the next tick on the same
    // grid after `now`.
    void advance(rt::Instant now) {
        next += period;
        if (next <= now) next += period * ((now - next) / period + 1);
    }
};

struct SchedulerState {
    rt::Instant start;
    TickInterval interval;
    bool ready_mode = false;
    std::uint64_t tick_count = 0;
    std::optional<rt::Instant> last_tick;
    std::optional<rt::Instant> deferred_tick;
    pool::RelayStepState relay_step;
    std::optional<rt::Instant> last_circuit_pass;
    std::optional<rt::Instant> last_report;
    bool retry_queued = false;
    std::unordered_set<std::string, platform::hashing::KeyedHash, std::equal_to<>> ready_identities;
    rt::Duration maintenance_period;
    rt::Duration first_report_delay;
    rt::Duration report_period;
    std::mt19937_64 random{std::random_device{}()};
};

// What the wait sleeps until, each absent when there is nothing to wait for.
struct Deadlines {
    std::optional<rt::Instant> circuit;
    std::optional<rt::Instant> relay;
    std::optional<rt::Instant> delivery;
};

rt::Task<std::size_t> on_watch(rt::watch::Receiver<bool>& shutdown) {
    (void)co_await shutdown.changed();
    co_return Shutdown;
}

rt::Task<std::size_t> on_notify(rt::Notify notify, std::size_t event) {
    co_await notify.notified();
    co_return event;
}

rt::Task<std::size_t> on_wait(rt::Task<void> wait, std::size_t event) {
    co_await std::move(wait);
    co_return event;
}

rt::Task<std::size_t> on_deadline(rt::Clock& clock, std::optional<rt::Instant> at, std::size_t event) {
    if (!at) {
        // An absent deadline is never ready; the select cancels the wait.
        rt::Notify never;
        co_await never.notified();
    } else {
        co_await clock.sleep_until(*at);
    }
    co_return event;
}

// The shares the task keeps for its whole life.
struct SchedulerShares {
    // The manager's clock, kept alive here.
    std::shared_ptr<rt::Clock> clock_share;
    rt::Clock& clock;
    rt::Notify reconnect_requested;
    rt::Notify routes_changed;
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    rt::watch::Receiver<bool> shutdown;
};

rt::Task<std::size_t> branch(SchedulerShares& shares, const SchedulerState& state, const Deadlines& deadlines,
                             std::size_t event) {
    switch (event) {
        case Shutdown: return on_watch(shares.shutdown);
        case Interval: return on_deadline(shares.clock, state.interval.next, event);
        case ReconnectRequested: return on_notify(shares.reconnect_requested, event);
        case RoutesChanged: return on_notify(shares.routes_changed, event);
        case VerifiedCircuit: return on_wait(relay::circuit::reverify_waiter(*shares.circuits), event);
        case Health: return on_wait(relay::circuit::health_waiter(*shares.circuits), event);
        case Unusable: return on_wait(relay::circuit::usability_waiter(*shares.circuits), event);
        case CircuitDeadline: return on_deadline(shares.clock, deadlines.circuit, event);
        case DeferredTick: return on_deadline(shares.clock, state.deferred_tick, event);
        case RelayDeadline: return on_deadline(shares.clock, deadlines.relay, event);
        default: return on_deadline(shares.clock, deadlines.delivery, event);
    }
}

// The first event of the eleven to be ready, polled from `first` on.
template <std::size_t... I>
rt::Task<std::size_t> first_ready(SchedulerShares& shares, const SchedulerState& state, const Deadlines& deadlines,
                                  std::size_t first, std::index_sequence<I...>) {
    auto chosen = co_await rt::select(branch(shares, state, deadlines, (first + I) % EventCount)...);
    co_return std::visit([](std::size_t event) { return event; }, chosen);
}

rt::Instant later(rt::Instant a, rt::Instant b) {
    return std::max(a, b);
}

Deadlines arm(SchedulerShares& shares, SchedulerState& state, const std::weak_ptr<NetworkManager>& weak) {
    const rt::Instant now = shares.clock.now();
    const rt::Instant floor = state.last_tick ? *state.last_tick + seconds(1) : now;
    Deadlines deadlines;
    std::optional<rt::Instant> health;
    std::optional<rt::Instant> delivery;
    if (const auto manager = weak.lock()) {
        relay::circuit::HealthFilter filter;
        for (std::string& key : manager->identities.keys())
            filter.owners.insert(std::move(key));
        for (std::string& relay : manager->relay_connections->keys())
            filter.first_relays.insert(std::move(relay));
        health = relay::circuit::next_health_deadline(*shares.circuits, now, filter);
        relay::circuit::arm_health_deadline(*shares.circuits, health);
        delivery = manager->delivery->next_delivery_deadline(*manager);
    }
    if (health)
        deadlines.circuit =
            later(*health, state.last_circuit_pass ? *state.last_circuit_pass + kCircuitPassSpacing : now);
    if (delivery) deadlines.delivery = later(*delivery, floor);
    // A due time that a tick has already served (the relay step sets none
    // while it has nothing to do) is no longer a deadline.
    const rt::Instant relay_due = state.relay_step.next_due;
    if (relay_due != rt::Instant{} && (!state.last_tick || relay_due > *state.last_tick))
        deadlines.relay = later(relay_due, floor);
    return deadlines;
}

std::vector<std::string> circuit_targets(NetworkManager& manager) {
    return manager.delivery->circuit_targets(manager);
}

bool report_due(const SchedulerState& state, rt::Instant now) {
    if (!state.last_report) return now - state.start >= state.first_report_delay;
    return state.report_period != rt::Duration::zero() && now - *state.last_report >= state.report_period;
}

// Whose routes became ready: announced identities with a usable circuit.
void update_identity_readiness(NetworkManager& manager, SchedulerState& state) {
    std::vector<std::string> keys = manager.identities.keys();
    std::ranges::sort(keys);
    std::erase_if(state.ready_identities,
                  [&](const std::string& key) { return !std::ranges::binary_search(keys, key); });
    for (const std::string& key : keys) {
        if (manager.pending_announcements.contains(key)) {
            state.ready_identities.erase(key);
            continue;
        }
        if (!relay::circuit::owner_has_attached_circuit(*manager.circuits, key)) {
            state.ready_identities.erase(key);
            continue;
        }
        if (!state.ready_identities.insert(key).second) continue;
        for (auto& listener : event_recipients(manager, key)) {
            events::dispatch_event(manager.events, [listener = std::move(listener)] {
                listener->on_event(events::NetworkEvent{events::RoutesReady{}});
                listener->on_routes_ready();
            });
        }
    }
}

// One maintenance tick; false when the manager is gone.
rt::Task<bool> tick(SchedulerShares& shares, SchedulerState& state, const std::weak_ptr<NetworkManager>& weak,
                    const std::shared_ptr<SchedulerObserver>& observer) {
    const rt::Instant now = shares.clock.now();
    ++state.tick_count;
    state.last_tick = now;
    state.deferred_tick.reset();
    const auto manager = weak.lock();
    if (!manager) co_return false;

    pool::maintain_relay_connections(manager, state.relay_step);

    const std::vector<std::string> targets = circuit_targets(*manager);
    retire_circuits_without_first_hop(*manager, targets);
    report_route_suspects(*manager);
    if (state.retry_queued) {
        state.retry_queued = false;
        (void)manager->delivery->retry_routable_messages(*manager);
    }

    const bool report = report_due(state, now);
    for (const std::string& target : targets)
        refresh_target_circuits(*manager, target, report, state.first_report_delay);
    if (report) {
        state.last_report = now;
        report_maintenance(*manager);
    }

    (void)manager->delivery->expire_ack_attempts(*manager);
    co_await manager->delivery->retry_pending_deliveries(manager);
    expire_stale_peers(*manager);

    const std::size_t relays = distinct_connected_relays(*manager).size();
    const std::size_t held = shares.circuits->circuits.size();
    if ((held < kWantedCircuits || relays < manager->target_relay_count) &&
        state.tick_count % kDiscoveryReportTicks == 0) {
        post_network_event(*manager, fmt::format("[{}] Discovery State: Relays={}, Circuits={}/{}", manager->log_label,
                                                 relays, held, kWantedCircuits));
    }

    update_identity_readiness(*manager, state);

    const rt::Instant after = shares.clock.now();
    if (held > 0 && relays > 0 && !state.ready_mode) {
        state.ready_mode = true;
        state.interval.restart(manager->ready_tick_period, after);
    } else if ((held == 0 || relays == 0) && state.ready_mode) {
        state.ready_mode = false;
        state.interval.restart(state.maintenance_period, after);
    }
    if (observer) observer->on_tick(SchedulerTick{state.tick_count, now, state.ready_mode});
    co_return true;
}

// A notification's tick: at once when none ran in the last whole second,
// else one deferred tick a second after the last.
rt::Task<bool> notified_tick(SchedulerShares& shares, SchedulerState& state, const std::weak_ptr<NetworkManager>& weak,
                             const std::shared_ptr<SchedulerObserver>& observer) {
    const rt::Instant now = shares.clock.now();
    if (!state.last_tick || std::chrono::duration_cast<seconds>(now - *state.last_tick) >= kNotifiedTickSpacing)
        co_return co_await tick(shares, state, weak, observer);
    if (!state.deferred_tick) state.deferred_tick = *state.last_tick + kNotifiedTickSpacing;
    co_return true;
}

// A pass over the circuits' health work; false when the manager is gone.
bool circuit_pass(SchedulerShares& shares, SchedulerState& state, const std::weak_ptr<NetworkManager>& weak,
                  const std::shared_ptr<SchedulerObserver>& observer) {
    const auto manager = weak.lock();
    if (!manager) return false;
    state.last_circuit_pass = shares.clock.now();
    if (observer) observer->on_circuit_pass(*state.last_circuit_pass);
    report_route_suspects(*manager);
    for (const std::string& target : circuit_targets(*manager))
        refresh_target_circuits(*manager, target, false, state.first_report_delay);
    (void)manager->delivery->expire_ack_attempts(*manager);
    return true;
}

}  // namespace

void refresh_target_circuits(NetworkManager& manager, const std::string& target, bool report_due,
                             rt::Duration first_report_delay) {
    const auto identity = registered_identity(manager, target);
    if (!identity) return;
    const auto node = relay::dht::new_node_record(target, std::string(kUnknownAddress), 0, 0);
    const RelayLinks links = live_relay_links(manager);
    if (report_due) {
        stagger_ping_verification(manager, identity, node, links);
    } else {
        verify_pending_circuits(manager, identity, node, links, std::nullopt,
                                std::chrono::duration_cast<seconds>(first_report_delay));
    }
}

void start_circuit_scheduler(const std::shared_ptr<NetworkManager>& manager,
                             std::shared_ptr<SchedulerObserver> observer) {
    (void)manager->runtime.spawn(run_network_scheduler(manager, manager->network_config, std::move(observer)));
}

rt::Task<void> run_network_scheduler(std::weak_ptr<NetworkManager> weak,
                                     std::shared_ptr<const relay::config::NetworkConfig> config,
                                     std::shared_ptr<SchedulerObserver> observer) {
    std::optional<SchedulerShares> shares;
    SchedulerState state;
    {
        const auto manager = weak.lock();
        if (!manager) co_return;
        shares.emplace(SchedulerShares{manager->clock, *manager->clock, manager->reconnect_requested,
                                       manager->routes_changed, manager->circuits, manager->shutdown.subscribe()});
        const auto& routing = config->routing;
        state.start = manager->clock->now();
        state.maintenance_period = seconds(routing.maintenance_interval_seconds);
        state.first_report_delay = seconds(routing.first_ping_delay_seconds);
        state.report_period = seconds(routing.relay_ping_interval_seconds);
        state.interval.restart(state.maintenance_period, state.start);
    }
    std::uniform_int_distribution<std::size_t> first_event(0, EventCount - 1);
    for (;;) {
        const Deadlines deadlines = arm(*shares, state, weak);
        if (shares->shutdown.borrow()) co_return;
        const std::size_t first = first_event(state.random);
        const std::size_t event =
            co_await first_ready(*shares, state, deadlines, first, std::make_index_sequence<EventCount>{});
        bool alive = true;
        switch (event) {
            case Shutdown: co_return;
            case Interval:
                state.interval.advance(shares->clock.now());
                alive = co_await tick(*shares, state, weak, observer);
                break;
            case ReconnectRequested:
                state.relay_step = pool::RelayStepState{};
                alive = co_await tick(*shares, state, weak, observer);
                break;
            case RoutesChanged: alive = co_await notified_tick(*shares, state, weak, observer); break;
            case VerifiedCircuit:
                state.retry_queued = true;
                alive = co_await notified_tick(*shares, state, weak, observer);
                break;
            case Health: break;
            case Unusable: {
                const auto manager = weak.lock();
                if (!manager) co_return;
                (void)manager->delivery->expire_ack_attempts(*manager);
                (void)manager->delivery->retry_routable_messages(*manager);
                co_await manager->delivery->retry_pending_deliveries(manager);
                break;
            }
            case CircuitDeadline: alive = circuit_pass(*shares, state, weak, observer); break;
            default: alive = co_await tick(*shares, state, weak, observer); break;
        }
        if (!alive) co_return;
    }
}

}  // namespace korvane::corvat::network::scheduler
