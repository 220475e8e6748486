/*
 * Checks which display names are accepted, mainly through tables of texts with the expected
 * verdict. Besides length, spacing and character classes, a name is refused when it contains
 * something like a credential, a URL or a network address. The address test has tables of its own,
 * for single tokens and for whole texts. The last test compares ICU's white space with a fixed
 * list.
 */
#include "relay/api/display_name.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <set>

namespace korvane::relay::api {
namespace {

bool valid(std::string_view name) {
    return validate_display_name(name).has_value();
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(DisplayName, Table) {
    // The length limit counts characters, not bytes: 64 two-byte letters take 128 bytes and pass,
    // while 65 plain letters fail. Spaces are refused at the ends but may be doubled inside. A
    // word such as "password" is fine until an equals sign follows it, and case does not matter.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"", false},
        {"Living room", true},
        {" Living room", false},
        {"Living room ", false},
        {"Living  room", true},
        {"\u3000Kitchen", false},      // ideographic space trims
        {repeat("\u00e9", 64), true},  // 64 two-byte letters
        {repeat("e", 65), false},
        {repeat("\u00e9", 65), false},
        {"Office\tPC", false},
        {"Office\u00a0PC", false},       // no-break space
        {"Office\u200dPC", false},       // zero-width joiner (Cf)
        {"Office\u200fPC", false},       // right-to-left mark
        {"Office\u2028PC", false},       // line separator
        {"Office\ue000", false},         // private use
        {"Office\u0378", false},         // unassigned
        {"Caf\u00e9 \U0001F600", true},  // accented letter, emoji
        {"Cafe\u0301", true},            // combining mark
        {"\xff", false},                 // not UTF-8
        {"my token=abc", false},
        {"MY TOKEN=ABC", false},
        {"my to\u212aen=abc", false},  // Kelvin sign lower-cases to k
        {"tokens", true},
        {"password", true},
        {"Password=1", false},
        {"see http://x", false},
        {"private_key=", false},
        {"printer 192.168.0.10", false},
        {"nas (10.1.1.5)", false},
        {"192.168.0", true},
        {"Room 1.2", true},
        {"10.0.0", true},
        {"Kitchen: 2", true},
    };
    for (const auto& [name, expected] : rows)
        EXPECT_EQ(valid(name), expected) << name;
}

TEST(DisplayName, AddressTokens) {
    const std::vector<std::pair<std::string, bool>> tokens = {
        {"10.0.0.1", true},
        {"192.168.1.0/24", true},
        {"192.168.1.0/+024", true},
        {"192.168.1.0/32", true},
        {"192.168.1.0/33", false},
        {"192.168.1.0/", false},
        {"192.168.1.0/24/8", false},
        {"192.168.1.0/255.255.255.0", true},
        {"192.168.1.0/0.0.0.255", true},
        {"192.168.1.0/0.0.0.0", true},
        {"192.168.1.0/255.255.255.255", true},
        {"192.168.1.0/255.0.255.0", false},
        {"192.168.1.0/x", false},
        {"fe80::1%eth0", true},
        {"fe80::1%", false},
        {"fe80::1%a%b", false},
        {"2001:db8::/32", true},
        {"2001:db8::/128", true},
        {"2001:db8::/129", false},
        {"::ffff:10.0.0.1", true},
        {"::1", true},
        {"10.0.0", false},
        {"10.0.0.256", false},
        {"host", false},
    };
    for (const auto& [token, expected] : tokens)
        EXPECT_EQ(is_network_address_token(token), expected) << token;

    const std::vector<std::pair<std::string, bool>> texts = {
        {"10.0.0.1:8080", true},  // host:port
        {"[::1]:53", true},       // brackets separate
        {"at fe80::1%eth0 now", true},
        {"x;192.168.0.1", true},
        {"a:10.0.0.1", false},  // only the part before the first colon
        {"Kitchen: 2", false},
        {"v1.2.3", false},
    };
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(contains_network_address(text), expected) << text;
}

// ICU's White_Space property is exactly the list the name rule names.
TEST(DisplayName, WhiteSpaceIsTheListedSet) {
    const std::set<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Walks all code points, so an extra character in ICU's set is found as surely as a missing
    // one. ASSERT stops at the first difference instead of reporting thousands.
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(u_isUWhiteSpace(static_cast<UChar32>(c)) != 0, listed.contains(c)) << std::hex << static_cast<int>(c);
}

}  // namespace
}  // namespace korvane::relay::api
