/*
 * Turns filter text into a sorted list of prefixes with thresholds, then answers whether a target
 * may log at a level. Parsing does the costly work once: it sorts, drops duplicates and records
 * the most verbose threshold, so a check is one comparison followed, if needed, by a scan that
 * stops at its first match. That scan is right only while the list stays sorted longest prefix
 * first.
 */
#include "platform/logging/filter.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::platform::logging {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool is_off(std::string_view text) {
    return text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'o' &&
           std::tolower(static_cast<unsigned char>(text[1])) == 'f' &&
           std::tolower(static_cast<unsigned char>(text[2])) == 'f';
}

std::expected<Filter::Threshold, FilterError> parse_threshold(std::string_view text) {
    // An empty threshold is a successful result meaning off; only the unexpected branch means the
    // text names no level.
    if (is_off(text)) return Filter::Threshold{};
    if (auto level = parse_level(text)) return Filter::Threshold{*level};
    return std::unexpected(FilterError::unknown_level);
}

// The more verbose of two thresholds ("off" is the least verbose).
Filter::Threshold more_verbose(Filter::Threshold a, Filter::Threshold b) {
    if (!a) return b;
    if (!b) return a;
    // Levels count up in severity, so the smaller is the more verbose: info (2) wins over warn
    // (3).
    return std::min(*a, *b);
}

}  // namespace

std::string_view message(FilterError error) {
    switch (error) {
        case FilterError::empty_directive: return "log filter has an empty directive";
        case FilterError::unknown_level: return "log filter names an unknown level";
        case FilterError::empty_target: return "log filter directive has an empty target";
        case FilterError::two_defaults: return "log filter has more than one default level";
    }
    return "log filter is invalid";
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    if (target.size() == prefix.size()) return true;
    // The rest must begin at a module boundary: `mesh_vpn` matches `mesh_vpn::service` but not
    // `mesh_vpn2`.
    return target.substr(prefix.size()).starts_with("::");
}

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
    Filter filter;
    // Kept apart from `default_` because a bare `off` leaves that empty, and `off,warn` must still
    // count as two defaults.
    bool has_default = false;
    std::string_view rest = text;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (item.empty()) return std::unexpected(FilterError::empty_directive);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is the default if it names a level and a target otherwise, so a failed
            // parse here is no error.
            auto threshold = parse_threshold(item);
            if (threshold) {
                if (has_default) return std::unexpected(FilterError::two_defaults);
                has_default = true;
                filter.default_ = *threshold;
            } else {
                // A bare target enables everything it emits.
                filter.directives_.push_back({std::string(item), Level::trace});
            }
        } else {
            std::string_view target = trim(item.substr(0, eq));
            if (target.empty()) return std::unexpected(FilterError::empty_target);
            auto threshold = parse_threshold(trim(item.substr(eq + 1)));
            if (!threshold) return std::unexpected(threshold.error());
            filter.directives_.push_back({std::string(target), *threshold});
        }
        if (comma == std::string_view::npos) break;
        // A trailing comma leaves empty text here, so `warn,` fails as an empty directive on the
        // next pass.
        rest = rest.substr(comma + 1);
    }
    // Longest prefix first; for equal prefixes the later directive wins.
    // Equal prefixes sort next to each other, in the order they were given.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(), [](const Directive& a, const Directive& b) {
        if (a.prefix.size() != b.prefix.size()) return a.prefix.size() > b.prefix.size();
        return a.prefix < b.prefix;
    });
    for (std::size_t i = 0; i + 1 < filter.directives_.size();) {
        // The earlier twin goes and `i` stays put, so a run of three collapses too:
        // `a=info,a=warn` leaves `a=warn`.
        if (filter.directives_[i].prefix == filter.directives_[i + 1].prefix) {
            filter.directives_.erase(filter.directives_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    filter.most_verbose_ = filter.default_;
    for (const auto& d : filter.directives_)
        filter.most_verbose_ = more_verbose(filter.most_verbose_, d.threshold);
    return filter;
}

Filter Filter::everything_from(Level level) {
    Filter filter;
    filter.default_ = level;
    filter.most_verbose_ = level;
    return filter;
}

Filter::Threshold Filter::threshold_for(std::string_view target) const {
    // A matching `off` is returned as it is and does not fall through to the default.
    for (const auto& d : directives_)
        if (target_matches(target, d.prefix)) return d.threshold;
    return default_;
}

bool Filter::enabled(std::string_view target, Level level) const {
    // With `mesh_vpn=info,warn` the most verbose is info, so a debug event is refused without a
    // scan.
    if (!most_verbose_ || level < *most_verbose_) return false;
    Threshold t = threshold_for(target);
    return t && level >= *t;
}

Filter resolve_filter(std::optional<std::string_view> environment_value, std::string_view program_default) {
    // A blank value counts as unset; one that does not parse is dropped without a report.
    if (environment_value && !trim(*environment_value).empty()) {
        if (auto parsed = Filter::parse(*environment_value)) return *parsed;
    }
    if (auto parsed = Filter::parse(program_default)) return *parsed;
    return Filter::everything_from(Level::warn);
}

}  // namespace korvane::platform::logging
