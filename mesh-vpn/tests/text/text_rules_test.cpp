// Unicode rules for names shown to users.
#include <gtest/gtest.h>

#include "mesh_vpn/text/text_rules.hpp"

namespace {

using namespace korvane::mesh_vpn::text;

TEST(TextRules, LowerCasingIsFullUnicode) {
    EXPECT_EQ(unicode_lower("\u00c4RGER"), "\u00e4rger");
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");  // dotted capital I: two characters
    EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    EXPECT_EQ(unicode_lower("\xff"), std::nullopt);
}

}  // namespace
