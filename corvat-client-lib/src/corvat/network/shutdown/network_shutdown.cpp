#include "corvat/network/shutdown/network_shutdown.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>
#include <utility>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/logging/logger.hpp"
#include "relay/metrics/phase_snapshot.hpp"
#include "relay/metrics/send_phase.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::shutdown {
namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;
namespace metrics = relay::metrics;
using logging::field;

bool summaries_enabled() {
    return logging::enabled(kStopLogTarget, logging::Level::info);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void log_transport_summary(const StatusHub* hub) {
    if (!hub || !summaries_enabled()) return;
    const StatusSnapshot s = hub->read_status_snapshot();
    KLOG_INFO(kStopLogTarget, "VPN transport stopping", field("packets_sent", s.packets_sent),
              field("packets_received", s.packets_received), field("bytes_sent", s.bytes_sent),
              field("bytes_received", s.bytes_received), field("dropped_packets", s.dropped_packets));
}

void log_circuit_summaries(const NetworkManager& manager) {
    if (!summaries_enabled()) return;
    for (const CircuitSummary& circuit : circuit_summaries(manager)) {
        KLOG_INFO(kStopLogTarget, "VPN circuit stopping", field("hops", circuit.hop_count),
                  field("emitted_blocks", circuit.emitted_blocks),
                  logging::Field{"round_trip_micros",
                                 circuit.round_trip_us ? fmt::format("{}", *circuit.round_trip_us) : std::string()});
    }
}

std::string scope_name(std::uint8_t scope) {
    if (scope < metrics::send_path_kind_count)
        return std::string(metrics::debug_form(static_cast<metrics::SendPathKind>(scope)));
    return fmt::format("{}", scope);
}

std::string send_phase_name(std::uint8_t phase) {
    if (phase < metrics::send_phase_count)
        return std::string(metrics::debug_form(static_cast<metrics::SendPhase>(phase)));
    return fmt::format("{}", phase);
}

std::string receive_phase_name(std::uint8_t phase) {
    if (phase < metrics::receive_phase_count)
        return std::string(metrics::debug_form(static_cast<metrics::ReceivePhase>(phase)));
    return fmt::format("{}", phase);
}

void log_send_phase_summary(const NetworkStopRecord& engine) {
    if (!summaries_enabled()) return;
    const auto now = metrics::relay_metrics().snapshot_phase_histograms();
    for (std::size_t i = 0; i < now.size(); ++i) {
        const metrics::SendPhaseSnapshot d = metrics::send_phase_interval_delta(now[i], engine.send_baseline[i]);
        const std::uint64_t observations = metrics::recorded_steps(d);
        if (observations == 0) continue;
        KLOG_INFO(kStopLogTarget, "VPN process send phase approximate interval summary",
                  logging::Field{"scope", scope_name(d.scope)}, logging::Field{"phase", send_phase_name(d.phase)},
                  field("observations", observations), field("succeeded", d.succeeded), field("failed", d.failed),
                  field("cancelled", d.cancelled), field("total_micros", d.total_micros),
                  field("lifetime_maximum_micros", d.lifetime_maximum_micros),
                  logging::Field{"log2_micros", fmt::format("{}", d.log2_micros)}, field("overflowed", d.overflowed));
    }
}

void log_receive_phase_summary(const NetworkStopRecord& engine) {
    if (!summaries_enabled()) return;
    const auto now = metrics::relay_metrics().snapshot_receive_phases();
    for (std::size_t i = 0; i < now.size(); ++i) {
        const metrics::ReceivePhaseSnapshot d =
            metrics::receive_phase_interval_delta(now[i], engine.receive_baseline[i]);
        const std::uint64_t observations = metrics::recorded_steps(d);
        if (observations == 0) continue;
        // Each receive counter summed over the three outcomes.
        metrics::OutcomeBlock sums{};
        for (const metrics::OutcomeBlock& block : d.outcome_blocks)
            for (std::size_t c = 0; c < sums.size(); ++c)
                sums[c] = saturating_add(sums[c], block[c]);
        KLOG_INFO(kStopLogTarget, "VPN process receive phase approximate interval summary",
                  logging::Field{"phase", receive_phase_name(d.index)}, field("observations", observations),
                  field("succeeded", d.succeeded), field("failed", d.failed), field("cancelled", d.cancelled),
                  field("total_micros", d.total_micros), field("lifetime_maximum_micros", d.lifetime_maximum_micros),
                  logging::Field{"log2_micros", fmt::format("{}", d.log2_micros)}, field("frames", sums[0]),
                  field("envelopes", sums[1]), field("encoded_bytes", sums[2]), field("rejected_messages", sums[3]),
                  field("legacy_messages", sums[4]), field("data_queue_items", sums[5]), field("tun_writers", sums[6]),
                  field("ip_packets", sums[7]), field("ip_bytes", sums[8]), field("write_attempts", sums[9]),
                  field("would_blocks", sums[10]),
                  logging::Field{"succeeded_counters", fmt::format("{}", d.outcome_blocks[0])},
                  logging::Field{"failed_counters", fmt::format("{}", d.outcome_blocks[1])},
                  logging::Field{"cancelled_counters", fmt::format("{}", d.outcome_blocks[2])},
                  field("overflowed", d.overflowed));
    }
}

// Waits for each engine task until one shared deadline, then aborts it
// and waits for its end.
rt::Task<void> join_engine_tasks(rt::Clock& clock, std::vector<rt::JoinHandle<void>> handles) {
    const rt::Instant deadline = clock.now() + kEngineTaskLimit;
    for (rt::JoinHandle<void>& handle : handles) {
        auto bounded = rt::deadline(clock, deadline, handle.join());
        const auto ended = co_await std::move(bounded);
        if (ended) continue;
        handle.abort();
        (void)co_await handle.join();
    }
}

}  // namespace

rt::Task<void> drain_background_tasks(rt::TaskSet<void>& tasks) {
    for (;;) {
        auto ended = co_await tasks.join_next();
        if (!ended) co_return;
    }
}

rt::Task<void> stop_network_layer(std::shared_ptr<NetworkManager> manager) {
    // Raised before anything closes, so the tasks that wake because their
    // connection ended find it and do not reconnect.
    manager->shutdown.send_replace(true);
    close_relay_connections(*manager);
    manager->peer_response_tasks.abort_all();
    abort_network_tasks(*manager);
    relay::circuit::abort_background_tasks(manager->circuits);

    rt::TaskSet<void> background = manager->background_tasks.take();
    rt::Clock& clock = *manager->clock;
    auto bounded = rt::timeout(clock, kBackgroundDrainLimit, drain_background_tasks(background));
    const auto drained = co_await std::move(bounded);
    if (!drained) {
        // Aborted tasks end at their next suspension point.
        background.abort_all();
        co_await drain_background_tasks(background);
    }

    manager->task_tracker.close();
    co_await manager->task_tracker.wait();
    manager->relay_connections->clear();
}

rt::Task<void> run_network_shutdown(NetworkStopRecord engine) {
    const std::shared_ptr<NetworkManager> manager = engine.manager;
    log_transport_summary(engine.status_hub.get());
    log_circuit_summaries(*manager);
    engine.cancellation.cancel();
    unregister_local_identity(*manager, engine.identity);
    co_await stop_network_layer(manager);

    std::optional<rt::SemaphorePermit> held;
    std::vector<rt::JoinHandle<void>> handles;
    if (engine.tasks) {
        // The list's lock is never closed; a closed one leaves the list alone.
        auto permit = co_await engine.tasks->lock.acquire();
        if (permit) {
            held.emplace(std::move(*permit));
            handles = std::exchange(engine.tasks->handles, {});
        }
    }
    co_await join_engine_tasks(*manager->clock, std::move(handles));

    if (engine.status_hub) engine.status_hub->set_status_counter(0);
    log_send_phase_summary(engine);
    log_receive_phase_summary(engine);
    held.reset();
}

}  // namespace korvane::corvat::network::shutdown
