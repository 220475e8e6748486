// Trace events of the QUIC engine: a level, a target named by module, a
// message and named fields. The engine asks the installed sink whether a
// target is wanted before it formats anything, so a disabled event costs one
// check. The logging layer installs a forwarding sink; tests a capturing one.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvane::quic {

enum class TraceLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kConnectionTarget = "vaskel_proto::connection";
inline constexpr std::string_view kSpacesTarget = "vaskel_proto::connection::spaces";
inline constexpr std::string_view kEndpointTarget = "vaskel_proto::endpoint";

struct TraceField {
    std::string_view name;
    std::string value;
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual bool enabled(TraceLevel level, std::string_view target) const noexcept = 0;
    virtual void emit(TraceLevel level, std::string_view target, std::string_view message,
                      std::initializer_list<TraceField> fields) noexcept = 0;
};

// A 64-bit token as at least eight lower-case hexadecimal digits.
std::string hex_token(std::uint64_t token);

// The process-wide sink; none by default. Install before connections run.
void install_trace_sink(TraceSink* sink) noexcept;
namespace detail {
inline std::atomic<TraceSink*> g_trace_sink{nullptr};
}  // namespace detail

// The sink when it wants this level and target, else null.
inline TraceSink* trace_sink_for(TraceLevel level, std::string_view target) noexcept {
    TraceSink* sink = detail::g_trace_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target) ? sink : nullptr;
}

// Emits one event when its level and target are wanted.
inline void emit_trace(TraceLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<TraceField> fields = {}) {
    if (TraceSink* sink = trace_sink_for(level, target)) {
        sink->emit(level, target, message, fields);
    }
}

// The same, formatting the message only when the event is wanted.
template <typename... Args>
void emit_trace_formatted(TraceLevel level, std::string_view target, fmt::format_string<Args...> format,
                          Args&&... args) {
    if (TraceSink* sink = trace_sink_for(level, target)) {
        sink->emit(level, target, fmt::format(format, std::forward<Args>(args)...), {});
    }
}

}  // namespace korvane::quic
