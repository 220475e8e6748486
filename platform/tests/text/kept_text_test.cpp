// A short text copied into the object itself, a long one to the heap.
#include "platform/text/kept_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using korvane::platform::text::KeptText;

TEST(KeptText, KeepsEveryTextWhateverItsLength) {
    const std::string texts[] = {"", "r1", std::string(8, 'k'), std::string(9, 'l'), std::string(300, 'm')};
    for (const std::string& text : texts) {
        KeptText<8> kept(text);
        EXPECT_EQ(kept.view(), text) << text.size();
        // In place up to the room it has (past it, a string short enough
        // for the standard library's own small buffer is in place too).
        const auto* const self = reinterpret_cast<const char*>(&kept);
        const bool inside = kept.view().data() >= self && kept.view().data() < self + sizeof(kept);
        if (text.size() <= 8) {
            EXPECT_TRUE(inside) << text.size();
        }
        if (text.size() > 100) {
            EXPECT_FALSE(inside) << text.size();
        }
    }
}

TEST(KeptText, AssigningAgainAndCopyingKeepTheNewestText) {
    KeptText<8> kept(std::string(20, 'a'));
    kept.assign("short");
    EXPECT_EQ(kept.view(), "short");
    kept.assign(std::string(12, 'b'));
    const KeptText<8> copy = kept;
    kept.assign("c");
    EXPECT_EQ(copy.view(), std::string(12, 'b'));
    EXPECT_EQ(std::string_view(kept), "c");
    // Assigning a text (a long one over a short one and back) is `assign`.
    kept = std::string(30, 'd');
    EXPECT_EQ(kept.view(), std::string(30, 'd'));
    kept = "e";
    EXPECT_EQ(kept.view(), "e");
}

}  // namespace
