#include "corvat/network/texts/transfer_file_name.hpp"

#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <string>
#include <vector>

namespace korvane::corvat::network::texts {
namespace {

using namespace std::string_literals;

struct NameCase {
    std::string label;
    std::string offered;
    std::string stored;
};

class SanitizedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizedNames, BecomeTheStoredName) {
    EXPECT_EQ(sanitize_transfer_file_name(GetParam().offered), GetParam().stored);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SanitizedNames,
    ::testing::Values(NameCase{"empty", "", "received-file"}, NameCase{"three_dots", "...", "received-file"},
                      NameCase{"three_spaces", "   ", "received-file"}, NameCase{"dot", ".", "received-file"},
                      NameCase{"dot_dot", "..", "received-file"}, NameCase{"reserved_con", "con.txt", "_con.txt"},
                      NameCase{"reserved_lpt1", "Lpt1", "_Lpt1"},
                      NameCase{"reserved_conout", "CONOUT$.log", "_CONOUT$.log"},
                      NameCase{"reserved_stem_before_spaces", "AUX .tar.gz", "_AUX .tar.gz"},
                      NameCase{"not_reserved_console", "console.txt", "console.txt"},
                      NameCase{"not_reserved_com10", "com10", "com10"},
                      NameCase{"refused_characters", "a:b?.txt", "a_b_.txt"},
                      NameCase{"every_refused_character", "\"*/:<>?\\|", "_________"},
                      NameCase{"soft_hyphen", "re\u00ADport.pdf", "report.pdf"},
                      NameCase{"parent_folder", "../x", "_x"}, NameCase{"absolute_path", "/etc/passwd", "_etc_passwd"},
                      NameCase{"backslash", "a\\b", "a_b"}, NameCase{"nul", "a\0b"s, "a_b"},
                      NameCase{"control_characters",
                               "a\tb\x7F\xC2\x85"
                               "c",
                               "a_b__c"},
                      NameCase{"right_to_left_override", "invoice\u202Efdp.exe", "invoicefdp.exe"},
                      NameCase{"only_format_characters", "\u202E\u200B\u2066", "received-file"},
                      NameCase{"invalid_utf8", "\xFF\xFEname\xC3", "\uFFFD\uFFFDname\uFFFD"},
                      NameCase{"dots_and_spaces_around", " .hidden. ", "hidden"},
                      NameCase{"exactly_255_bytes", repeat("a", 255), repeat("a", 255)},
                      NameCase{"tar_gz_of_300_bytes", repeat("a", 293) + ".tar.gz", repeat("a", 252) + ".gz"},
                      NameCase{"extension_of_40_bytes", repeat("b", 259) + "." + repeat("c", 39), repeat("b", 255)},
                      NameCase{"extension_of_32_bytes", repeat("a", 268) + "." + repeat("e", 31),
                               repeat("a", 223) + "." + repeat("e", 31)},
                      NameCase{"extension_of_33_bytes", repeat("a", 267) + "." + repeat("e", 32), repeat("a", 255)},
                      NameCase{"cut_inside_a_character", repeat("\u00E9", 200), repeat("\u00E9", 127)},
                      NameCase{"cut_before_spaces", repeat("a", 253) + "  " + repeat("b", 50), repeat("a", 253)},
                      NameCase{"reserved_and_long", "con." + repeat("x", 300), "_con." + repeat("x", 250)}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// What every stored name must be, whatever a peer offered: one path
// component that stays inside the downloads folder.
void expect_one_safe_component(const std::string& name) {
    ASSERT_FALSE(name.empty());
    ASSERT_LE(name.size(), 255u);
    ASSERT_NE(name, ".");
    ASSERT_NE(name, "..");
    const auto decoded = platform::text::decode_utf8(name);
    ASSERT_TRUE(decoded) << "not UTF-8";
    for (const char32_t c : *decoded) {
        ASSERT_NE(c, U'/');
        ASSERT_NE(c, U'\\');
        ASSERT_NE(u_charType(static_cast<UChar32>(c)), U_CONTROL_CHAR) << static_cast<std::uint32_t>(c);
        ASSERT_NE(u_charType(static_cast<UChar32>(c)), U_FORMAT_CHAR) << static_cast<std::uint32_t>(c);
    }
}

// Random names built from the pieces that matter (dots, spaces, separators,
// NUL, format characters, broken and whole multi-byte sequences, reserved
// stems) mixed with arbitrary bytes, of lengths around the 255-byte limit.
TEST(SanitizedNames, AnyOfferedBytesBecomeOneSafePathComponent) {
    const std::vector<std::string> pieces{".",
                                          " ",
                                          "/",
                                          "\\",
                                          "\0"s,
                                          "..",
                                          "\xE2\x80\xAE",
                                          "\xC2\xAD",
                                          "\xC3\xA9",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x82",
                                          "\x80",
                                          "con",
                                          "LPT9",
                                          "a",
                                          ".txt",
                                          ":"};
    std::mt19937 random(58);
    for (int round = 0; round < 100'000; ++round) {
        std::string offered;
        const std::size_t length = random() % 320;
        while (offered.size() < length) {
            if (random() % 2 == 0)
                offered += static_cast<char>(random() % 256);
            else
                offered += pieces[random() % pieces.size()];
        }
        const std::string stored = sanitize_transfer_file_name(offered);
        expect_one_safe_component(stored);
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "round " << round << ", offered " << ::testing::PrintToString(offered);
            return;
        }
    }
}

}  // namespace
}  // namespace korvane::corvat::network::texts
