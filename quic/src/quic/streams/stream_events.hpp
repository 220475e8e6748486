// Trace and debug events of the stream layer, built only when the installed
// event sink wants their target and level.
#pragma once

#include <initializer_list>
#include <string_view>

#include "quic/congestion/debug_events.hpp"

namespace korvane::quic::streams {

using congestion::EventField;
using congestion::EventLevel;

inline constexpr std::string_view kStreamsTarget = "vaskel_proto::connection::streams";
inline constexpr std::string_view kStreamStateTarget = "vaskel_proto::connection::streams::state";
inline constexpr std::string_view kStreamRecvTarget = "vaskel_proto::connection::streams::recv";

inline bool event_enabled(std::string_view target, EventLevel level) {
    return congestion::debug_sink_for(target, level) != nullptr;
}

// Emits `message` with `fields` (message first) when enabled. The fields
// are plain values, so building them when disabled costs nothing.
void emit_stream_event(std::string_view target, EventLevel level, std::string_view message,
                       std::initializer_list<EventField> fields = {});

}  // namespace korvane::quic::streams
