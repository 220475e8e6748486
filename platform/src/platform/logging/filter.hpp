// The directive filter that decides which log events are written: a comma
// list of `target-prefix=level` pairs and at most one bare default level,
// as in "mesh_vpn=info,warn". The most specific (longest) matching prefix
// wins; "off" silences; a target with no matching directive and no default
// is silenced.
#pragma once

#include "platform/logging/level.hpp"

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::logging {

enum class FilterError { empty_directive, unknown_level, empty_target, two_defaults };

std::string_view message(FilterError error);
inline std::ostream& operator<<(std::ostream& out, FilterError e) {
    return out << message(e);
}

class Filter {
public:
    // Threshold: events at this level or more severe pass; nullopt is "off".
    using Threshold = std::optional<Level>;

    static std::expected<Filter, FilterError> parse(std::string_view text);
    // Everything at `level` and above, for every target.
    static Filter everything_from(Level level);

    Threshold threshold_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const;
    // The most verbose level any target can reach: a cheap first rejection.
    Threshold most_verbose() const { return most_verbose_; }

private:
    struct Directive {
        std::string prefix;
        Threshold threshold;
    };
    std::vector<Directive> directives_;  // longest prefix first
    Threshold default_;
    Threshold most_verbose_;
};

// `prefix` names `target` itself or one of its parent modules.
bool target_matches(std::string_view target, std::string_view prefix);

// The filter a program runs with: the environment's value when it is set and
// parses, else the program's default (which must parse).
Filter resolve_filter(std::optional<std::string_view> environment_value, std::string_view program_default);

}  // namespace korvane::platform::logging
