// Times one asynchronous send step into a cell of the send-phase grid: the
// step's result passes through unchanged; an error result counts as failed,
// a step abandoned before it completes (its task cancelled) as cancelled.
#pragma once

#include "platform/runtime/task.hpp"
#include "relay/metrics/relay_metrics.hpp"

#include <expected>

namespace korvane::relay::metrics {

template <class T, class E>
platform::runtime::Task<std::expected<T, E>> measure_send_phase(RelayMetrics& metrics, SendPathKind scope,
                                                                SendPhase phase,
                                                                platform::runtime::Task<std::expected<T, E>> step) {
    PhaseTimer timer = metrics.start_phase_timer(scope, phase);
    std::expected<T, E> result = co_await std::move(step);
    timer.finish(result.has_value() ? PhaseOutcome::succeeded : PhaseOutcome::failed);
    co_return result;
}

}  // namespace korvane::relay::metrics
