/*
 * Checks how a filter text becomes per-target thresholds and how an environment value competes
 * with a built-in default. Filter::parse yields either a filter or a FilterError, and
 * threshold_for, enabled and most_verbose are then asked about targets. An empty threshold stands
 * for a silent target.
 */
#include "platform/logging/filter.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::logging {
namespace {

using Threshold = Filter::Threshold;

TEST(Filter, MostSpecificPrefixWinsAndDefaultCoversTheRest) {
    auto filter = Filter::parse("mesh_vpn=info,warn,mesh_vpn::service::sender=trace,pirvola=off");
    ASSERT_TRUE(filter);
    struct Case {
        std::string_view target;
        Threshold expected;
    };
    // "mesh_vpn::service::sender::batch" matches two directives, and the longer one gives trace.
    // "mesh_vpn_extra" matches neither, so it falls to the bare "warn", which acts as the default
    // although it stands in the middle of the text.
    const Case cases[] = {
        {"mesh_vpn", Level::info},
        {"mesh_vpn::service", Level::info},
        {"mesh_vpn::service::sender", Level::trace},
        {"mesh_vpn::service::sender::batch", Level::trace},
        {"mesh_vpn_extra", Level::warn},  // a prefix must end at a module boundary
        {"pirvola::packet_path", std::nullopt},
        {"quic::connection", Level::warn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter->threshold_for(c.target), c.expected) << c.target;
    EXPECT_TRUE(filter->enabled("mesh_vpn::service", Level::info));
    EXPECT_FALSE(filter->enabled("mesh_vpn::service", Level::debug));
    EXPECT_FALSE(filter->enabled("pirvola::packet_path", Level::error));
    // The maximum over all directives, here the trace of the sender alone.
    EXPECT_EQ(filter->most_verbose(), Threshold(Level::trace));
}

TEST(Filter, ParsingRules) {
    // Spaces, case, a later duplicate winning, a bare target meaning "all".
    auto f = Filter::parse(" Mesh_vpn = DEBUG , mesh_vpn=error, quic ");
    ASSERT_TRUE(f);
    // Level names ignore case but targets do not, so these two spellings are separate directives
    // and neither replaces the other.
    EXPECT_EQ(f->threshold_for("Mesh_vpn"), Threshold(Level::debug));
    EXPECT_EQ(f->threshold_for("mesh_vpn"), Threshold(Level::error));
    EXPECT_EQ(f->threshold_for("quic::x"), Threshold(Level::trace));
    EXPECT_EQ(f->threshold_for("other"), std::nullopt);  // no default: silent

    // The later duplicate wins even with other directives between them.
    auto apart = Filter::parse("a=info,b=warn,a=debug");
    ASSERT_TRUE(apart);
    EXPECT_EQ(apart->threshold_for("a"), Threshold(Level::debug));
    EXPECT_EQ(apart->threshold_for("b"), Threshold(Level::warn));

    struct Bad {
        std::string_view text;
        FilterError error;
    };
    const Bad bad[] = {
        {"", FilterError::empty_directive},
        {"info,,warn", FilterError::empty_directive},
        {"mesh_vpn=loud", FilterError::unknown_level},
        {"=info", FilterError::empty_target},
        {"info,warn", FilterError::two_defaults},
    };
    for (const auto& b : bad) {
        auto parsed = Filter::parse(b.text);
        // Must stop the test on an unexpected success, because the error may be read only when
        // parsing failed.
        ASSERT_FALSE(parsed) << b.text;
        EXPECT_EQ(parsed.error(), b.error) << b.text;
    }
    EXPECT_EQ(message(FilterError::unknown_level), "log filter names an unknown level");
}

TEST(Filter, EnvironmentOverridesTheDefaultOnlyWhenItParses) {
    auto def = "mesh_vpn=info,warn";
    auto from = [&](std::optional<std::string_view> env) { return resolve_filter(env, def); };
    EXPECT_EQ(from(std::nullopt).threshold_for("mesh_vpn"), Threshold(Level::info));
    // An unparsable value is dropped as a whole and the default applies.
    EXPECT_EQ(from("not a filter=").threshold_for("mesh_vpn"), Threshold(Level::info));
    // Blank text also means the default, although Filter::parse refuses an empty text.
    EXPECT_EQ(from("   ").threshold_for("other"), Threshold(Level::warn));
    // A valid value replaces the default instead of merging with it: mesh_vpn gets debug, not the
    // info of `def`.
    EXPECT_EQ(from("debug").threshold_for("mesh_vpn"), Threshold(Level::debug));
    auto off = from("off");
    EXPECT_FALSE(off.enabled("mesh_vpn", Level::error));
    // "off" is a valid filter, so it does not fall back to the default; with nothing enabled there
    // is no most verbose level.
    EXPECT_EQ(off.most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace korvane::platform::logging
