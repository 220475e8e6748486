#include "quic/tracing/engine_trace.hpp"

#include <atomic>
#include <cstdio>

namespace korvane::quic {

namespace {
std::atomic<TraceSink*> g_sink{nullptr};
}

std::string hex_token(std::uint64_t token) {
    char text[17];
    (void)std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(token));
    return text;
}

void install_trace_sink(TraceSink* sink) noexcept {
    g_sink.store(sink, std::memory_order_release);
}

TraceSink* trace_sink_for(TraceLevel level, std::string_view target) noexcept {
    TraceSink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target) ? sink : nullptr;
}

}  // namespace korvane::quic
