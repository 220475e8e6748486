// The program-wide logging facility: the active filter, the sinks events go
// to (standard output through spdlog, test sinks), the cheap `enabled`
// check for hot paths and the macros that skip building fields of events
// the filter drops.
#pragma once

#include "platform/logging/event.hpp"
#include "platform/logging/filter.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace korvane::platform::logging {

// Receives every event that passes the filter.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void consume(const Event& event) = 0;
};

struct StdoutOptions {
    // The filter used when the environment's filter variable is absent or
    // does not parse.
    std::string_view default_filter = "warn";
    // Taken from the environment by `install_stdout_from_environment`.
    std::optional<std::string_view> filter_variable;
    bool colour = true;
};

// The environment variable whose value overrides a program's default filter.
inline constexpr std::string_view filter_variable_name = "SPDLOG_LEVEL";

// Writes formatted lines to standard output and sets the filter.
void install_stdout(const StdoutOptions& options);
// As above, reading SPDLOG_LEVEL and NO_COLOR: lines are coloured only when
// standard output is a terminal and NO_COLOR is unset or empty.
void install_stdout_from_environment(std::string_view default_filter);

// Replaces the active filter (all targets see the change at once).
void set_filter(Filter filter);
Filter current_filter();

// Whether an event at `level` for `target` would be written. Lock-free.
bool enabled(std::string_view target, Level level);

// Sends an event to every sink. Callers check `enabled` first (the macros do).
void dispatch(const Event& event);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Changes every time the filter does; lets per-target caches notice.
std::uint64_t filter_generation();

// A per-target cache of the filter's answer, for the hottest paths: after the
// first check, `enabled` costs two relaxed atomic loads and a comparison.
class TargetInterest {
public:
    explicit constexpr TargetInterest(std::string_view target) : target_(target) {}
    bool enabled(Level level) const {
        std::uint64_t packed = cache_.load(std::memory_order_relaxed);
        if ((packed >> 8) != filter_generation()) packed = refresh();
        return static_cast<std::uint8_t>(packed) <= static_cast<std::uint8_t>(level);
    }
    std::string_view target() const { return target_; }

private:
    std::uint64_t refresh() const;
    std::string_view target_;
    // generation << 8 | lowest enabled level (0xff: off). Generation 0 never
    // occurs, so the first check always refreshes.
    mutable std::atomic<std::uint64_t> cache_{0};
};

template <class... F>
void log(std::string_view target, Level level, std::string_view message, F&&... fields) {
    if (!enabled(target, level)) return;
    dispatch(Event{target, level, message, std::vector<Field>{std::forward<F>(fields)...}});
}

}  // namespace korvane::platform::logging

// Field arguments are evaluated only when the event passes the filter.
#define KORVANE_LOG(level, target, message, ...)                                                               \
    do {                                                                                                       \
        if (::korvane::platform::logging::enabled((target), (level)))                                          \
            ::korvane::platform::logging::dispatch(::korvane::platform::logging::Event{                        \
                (target), (level), (message), std::vector<::korvane::platform::logging::Field>{__VA_ARGS__}}); \
    } while (0)

#define KLOG_TRACE(target, message, ...) \
    KORVANE_LOG(::korvane::platform::logging::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) \
    KORVANE_LOG(::korvane::platform::logging::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) \
    KORVANE_LOG(::korvane::platform::logging::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) \
    KORVANE_LOG(::korvane::platform::logging::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) \
    KORVANE_LOG(::korvane::platform::logging::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
