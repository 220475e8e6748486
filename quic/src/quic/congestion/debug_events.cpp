/*
 * Holds the process-wide sink pointer, hands it out only when the sink wants the event, and
 * renders field values as text. The pointer is not owned. The release store on installation pairs
 * with the acquire load in the lookup, so a thread that sees a new sink also sees what was written
 * before it was installed.
 */
#include "quic/congestion/debug_events.hpp"

#include <atomic>
#include <charconv>
#include <cmath>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::quic::congestion {
namespace {

std::atomic<DebugEventSink*> g_sink{nullptr};

}  // namespace

void install_debug_event_sink(DebugEventSink* sink) noexcept {
    g_sink.store(sink, std::memory_order_release);
}

DebugEventSink* debug_sink_for(std::string_view target, EventLevel level) noexcept {
    DebugEventSink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(target, level) ? sink : nullptr;
}

std::string to_string(const FieldValue& value) {
    struct Visitor {
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(unsigned __int128 v) const { return platform::diag::u128(v); }
        std::string operator()(double v) const {
            // Infinities and NaN are dealt with first; the shortest form of a finite double needs
            // at most 24 characters, so the buffer suffices.
            if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
            if (std::isnan(v)) return "NaN";
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, end);
        }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(std::string_view v) const { return std::string(v); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace korvane::quic::congestion
