// A debug-event sink for tests: installs itself for its lifetime and keeps
// every event as text fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quic/congestion/debug_events.hpp"

namespace korvane::quic::congestion::testing {

// Keeps debug events as owned text so a test can inspect them after the emitting call has
// returned. Constructing a CaptureSink installs it as the debug-event sink and destroying it
// installs null, so it must be in scope before the code under test runs. Events are appended in
// emission order, with their fields in the order given.
struct CapturedEvent {
    std::string target;
    EventLevel level = EventLevel::Debug;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, value] : fields)
            out.push_back(name);
        return out;
    }
    // Returns the first match, or null if there is none; the pointer is into this event's own
    // fields.
    const std::string* field(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return &v;
        return nullptr;
    }
};

class CaptureSink final : public DebugEventSink {
public:
    explicit CaptureSink(bool enabled = true, EventLevel lowest = EventLevel::Trace)
        : enabled_(enabled), lowest_(lowest) {
        install_debug_event_sink(this);
    }
    ~CaptureSink() override { install_debug_event_sink(nullptr); }
    // The installed pointer is this object's address, so a copy would not be the registered sink.
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    bool enabled(std::string_view, EventLevel level) const noexcept override { return enabled_ && level >= lowest_; }
    // Stores whatever it is given; filtering is left to enabled().
    void emit(const DebugEvent& event) noexcept override {
        CapturedEvent e{std::string(event.target), event.level, std::string(event.message), {}};
        for (const EventField& f : event.fields)
            e.fields.emplace_back(std::string(f.name), to_string(f.value));
        events.push_back(std::move(e));
    }

    // The pointers refer to elements of events, so a further emit may invalidate them.
    std::vector<const CapturedEvent*> with_message(std::string_view message) const {
        std::vector<const CapturedEvent*> out;
        for (const auto& e : events)
            if (e.message == message) out.push_back(&e);
        return out;
    }

    std::vector<CapturedEvent> events;

private:
    bool enabled_;
    EventLevel lowest_;
};

}  // namespace korvane::quic::congestion::testing
