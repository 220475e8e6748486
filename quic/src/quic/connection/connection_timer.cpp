/*
 * Names the timer kinds for tracing and finds the earliest armed deadline by scanning the slots.
 */
#include "quic/connection/connection_timer.hpp"

namespace korvane::quic {

std::string_view timer_name(ConnectionTimer timer) {
    switch (timer) {
        case ConnectionTimer::LossDetection: return "LossDetection";
        case ConnectionTimer::Idle: return "Idle";
        case ConnectionTimer::Close: return "Close";
        case ConnectionTimer::KeyDiscard: return "KeyDiscard";
        case ConnectionTimer::PathValidation: return "PathValidation";
        case ConnectionTimer::KeepAlive: return "KeepAlive";
        case ConnectionTimer::Pacing: return "Pacing";
        case ConnectionTimer::PushNewCid: return "PushNewCid";
        case ConnectionTimer::MaxAckDelay: return "MaxAckDelay";
    }
    // Reached only for a value outside the enumerators, which a cast from an integer can produce.
    return "LossDetection";
}

std::optional<Instant> TimerTable::next_timeout() const {
    std::optional<Instant> earliest;
    for (const auto& slot : slots_) {
        // With Idle and Pacing both at 20 and LossDetection at 30, the result is 20; empty slots
        // are passed over.
        if (slot && (!earliest || *slot < *earliest)) {
            earliest = slot;
        }
    }
    return earliest;
}

}  // namespace korvane::quic
