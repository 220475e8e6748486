// Structured debug and trace events of congestion control, loss evidence
// and the stream layer.
//
// The engine builds an event only after asking the installed sink whether
// the event's target and level are enabled, and pass the fields
// as a stack array of borrowed values, so a disabled event costs one check
// and an enabled one allocates nothing here. The logging layer installs a
// sink that forwards to its own facility; tests install a capturing sink.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::quic::congestion {

inline constexpr std::string_view kBbr3ModelTarget = "vaskel_proto::congestion::bbr3::model";
inline constexpr std::string_view kLossEvidenceTarget = "vaskel_proto::connection::loss_evidence";

enum class EventLevel : std::uint8_t { Trace, Debug };

using FieldValue = std::variant<std::uint64_t, unsigned __int128, double, bool, std::string_view>;

struct EventField {
    std::string_view name;
    FieldValue value;
};

// One event. `message` is also the first field of every event.
struct DebugEvent {
    std::string_view target;
    EventLevel level;
    std::string_view message;
    std::span<const EventField> fields;  // in their fixed order, message first
};

class DebugEventSink {
public:
    virtual ~DebugEventSink() = default;
    // Whether events of `target` at `level` are wanted; must be cheap.
    virtual bool enabled(std::string_view target, EventLevel level) const noexcept = 0;
    virtual void emit(const DebugEvent& event) noexcept = 0;
};

// Installs the process-wide sink (nullptr: every event is disabled). The
// sink must outlive every later emission.
void install_debug_event_sink(DebugEventSink* sink) noexcept;

// The installed sink when it wants events of `target` at `level`, else
// nullptr.
DebugEventSink* debug_sink_for(std::string_view target, EventLevel level = EventLevel::Debug) noexcept;

// Text form of a field value: integers in decimal (128-bit included), floats
// as "inf" or their shortest round-trip form, booleans as true/false.
std::string to_string(const FieldValue& value);

}  // namespace korvane::quic::congestion
