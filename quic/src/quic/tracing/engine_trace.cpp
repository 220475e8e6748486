#include "quic/tracing/engine_trace.hpp"

#include <cstdio>

namespace korvane::quic {

std::string hex_token(std::uint64_t token) {
    char text[17];
    (void)std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(token));
    return text;
}

void install_trace_sink(TraceSink* sink) noexcept {
    detail::g_trace_sink.store(sink, std::memory_order_release);
}

}  // namespace korvane::quic
