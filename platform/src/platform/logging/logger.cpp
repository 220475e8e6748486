/*
 * Holds the process-wide filter and sink list and carries events from callers to the sinks.
 * Readers skip the registry mutex: they load an atomic pointer to the current filter or a snapshot
 * of the sink list, while writers take the mutex, build a replacement and publish it. Each filter
 * carries a generation number, which per-target caches compare with the global counter to learn
 * that they are stale.
 */
#include "platform/logging/logger.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvane::platform::logging {

namespace {

// A filter and its generation sit behind one pointer, so a reader cannot pair a filter with
// another one's number.
struct FilterState {
    Filter filter;
    std::uint64_t generation;
};

using SinkList = std::vector<std::shared_ptr<Sink>>;

// The mutex serializes writers only; it guards `all_filters` and the load-copy-store updates of
// the atomics.
struct Registry {
    std::mutex mutex;
    // Replaced filters stay allocated: a reader may still be looking at one,
    // and filters change a handful of times per run.
    std::vector<std::unique_ptr<FilterState>> all_filters;
    std::atomic<const FilterState*> filter{nullptr};
    std::atomic<std::uint64_t> generation{1};
    std::atomic<std::shared_ptr<const SinkList>> sinks{std::make_shared<const SinkList>()};

    Registry() {
        all_filters.push_back(std::make_unique<FilterState>(FilterState{Filter::everything_from(Level::warn), 1}));
        filter.store(all_filters.back().get(), std::memory_order_release);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: logging works until exit
    return *r;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        // Critical and off have no counterpart here and become error.
        default: return Level::error;
    }
}

// Writes our own level names ("TRACE", " WARN") inside the coloured range.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = padded_name(from_spdlog(msg.level));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

class StdoutSink final : public Sink {
public:
    explicit StdoutSink(bool colour) {
        auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                                 : spdlog::color_mode::never);
        logger_ = std::make_shared<spdlog::logger>("korvane", std::move(sink));
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
        logger_->set_formatter(std::move(formatter));
        logger_->set_level(spdlog::level::trace);  // our filter decides
        // Flushing from trace up means after every line, so finished lines do not wait in a
        // buffer.
        logger_->flush_on(spdlog::level::trace);
    }
    void consume(const Event& event) override {
        std::string line(event.target);
        line += ": ";
        line += render_body(event);
        // The line is passed as an argument, not as the format, so braces in a message stay
        // literal.
        logger_->log(to_spdlog(event.level), "{}", line);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

std::shared_ptr<Sink>& stdout_sink() {
    static std::shared_ptr<Sink> sink;
    return sink;
}

}  // namespace

void set_filter(Filter filter) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::uint64_t generation = r.generation.load() + 1;
    r.all_filters.push_back(std::make_unique<FilterState>(FilterState{std::move(filter), generation}));
    // The filter goes out before the counter. A cache that sees the new number but still loads the
    // old filter stores the old generation, so its next check refreshes again.
    r.filter.store(r.all_filters.back().get(), std::memory_order_release);
    r.generation.store(generation, std::memory_order_release);
}

Filter current_filter() {
    return registry().filter.load(std::memory_order_acquire)->filter;
}

bool enabled(std::string_view target, Level level) {
    return registry().filter.load(std::memory_order_acquire)->filter.enabled(target, level);
}

std::uint64_t filter_generation() {
    return registry().generation.load(std::memory_order_relaxed);
}

std::uint64_t TargetInterest::refresh() const {
    const FilterState* state = registry().filter.load(std::memory_order_acquire);
    Filter::Threshold t = state->filter.threshold_for(target_);
    std::uint64_t lowest = t ? static_cast<std::uint8_t>(*t) : 0xff;
    // Uses the generation of the filter just read, not the global counter, which may differ for a
    // moment. Generation 3 at warn (3) packs to 3 * 256 + 3 = 771; off packs 0xff, above every
    // level, so no check passes.
    std::uint64_t packed = (state->generation << 8) | lowest;
    cache_.store(packed, std::memory_order_relaxed);
    return packed;
}

void dispatch(const Event& event) {
    // The snapshot keeps the list and its sinks alive for the loop, so a sink removed meanwhile
    // may still get this event. No lock is held, so sinks must cope with concurrent `consume`
    // calls.
    std::shared_ptr<const SinkList> sinks = registry().sinks.load();
    for (const auto& sink : *sinks)
        sink->consume(event);
}

void add_sink(std::shared_ptr<Sink> sink) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A published list is never changed, since a dispatch may be walking it; a copy is changed and
    // swapped in.
    auto next = std::make_shared<SinkList>(*r.sinks.load());
    next->push_back(std::move(sink));
    r.sinks.store(std::move(next));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto next = std::make_shared<SinkList>(*r.sinks.load());
    std::erase(*next, sink);
    r.sinks.store(std::move(next));
}

void install_stdout(const StdoutOptions& options) {
    set_filter(resolve_filter(options.filter_variable, options.default_filter));
    auto& current = stdout_sink();
    // A second install replaces the earlier sink; otherwise each line would be written twice.
    if (current) remove_sink(current);
    current = std::make_shared<StdoutSink>(options.colour);
    add_sink(current);
}

void install_stdout_from_environment(std::string_view default_filter) {
    StdoutOptions options;
    options.default_filter = default_filter;
    // The view points into the environment; it only has to last through `install_stdout`, which
    // parses it into a filter that owns its strings.
    if (const char* value = std::getenv(std::string(filter_variable_name).c_str())) options.filter_variable = value;
    // Escape sequences only reach a terminal: a file or a pipe gets plain
    // lines, and NO_COLOR set to a non-empty value turns colour off.
    const char* no_colour = std::getenv("NO_COLOR");
    options.colour = !(no_colour && *no_colour) && ::isatty(STDOUT_FILENO) == 1;
    install_stdout(options);
}

}  // namespace korvane::platform::logging
