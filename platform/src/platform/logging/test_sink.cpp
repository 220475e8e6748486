/*
 * Copies events into a mutex-guarded list through a sink registered with the logger, and answers
 * test queries from it. Construction swaps the program-wide filter and destruction restores it, so
 * nested instances must end in reverse order for the right filter to return.
 */
#include "platform/logging/test_sink.hpp"

namespace korvane::platform::logging {

std::optional<std::string> CapturedEvent::field(std::string_view key) const {
    // With repeated keys the first field wins.
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

class TestSink::Capture final : public Sink {
public:
    void consume(const Event& event) override {
        // The event's target, message and keys are views that may not outlive the call, so they
        // are copied.
        CapturedEvent captured{std::string(event.target), event.level, std::string(event.message), {}};
        for (const Field& f : event.fields)
            captured.fields.emplace_back(std::string(f.key), f.value);
        std::lock_guard lock(mutex);
        events.push_back(std::move(captured));
    }

    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
};

TestSink::TestSink(std::string_view filter) : capture_(std::make_shared<Capture>()), previous_(current_filter()) {
    auto parsed = Filter::parse(filter);
    // A filter text that does not parse captures everything rather than nothing.
    set_filter(parsed ? *parsed : Filter::everything_from(Level::trace));
    add_sink(capture_);
}

TestSink::~TestSink() {
    remove_sink(capture_);
    set_filter(previous_);
}

std::vector<CapturedEvent> TestSink::events() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->events;
}

std::size_t TestSink::count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(capture_->mutex);
    std::size_t n = 0;
    for (const auto& e : capture_->events)
        if (e.target == target && e.message == message) ++n;
    return n;
}

void TestSink::clear() {
    std::lock_guard lock(capture_->mutex);
    capture_->events.clear();
}

}  // namespace korvane::platform::logging
