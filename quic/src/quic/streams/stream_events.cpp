/*
 * Builds an event on the stack and hands it to the sink for its target and level, doing nothing
 * without one; the message takes the first of eight fields, so caller fields after the seventh are
 * dropped.
 */
#include "quic/streams/stream_events.hpp"

#include <array>
#include <cstddef>

namespace korvane::quic::streams {

void emit_stream_event(std::string_view target, EventLevel level, std::string_view message,
                       std::initializer_list<EventField> fields) {
    congestion::DebugEventSink* sink = congestion::debug_sink_for(target, level);
    if (sink == nullptr) return;
    std::array<EventField, 8> all{};
    std::size_t count = 0;
    all[count++] = EventField{"message", message};
    for (const EventField& f : fields) {
        if (count == all.size()) break;
        all[count++] = f;
    }
    sink->emit(congestion::DebugEvent{target, level, message, {all.data(), count}});
}

}  // namespace korvane::quic::streams
