// The record layer against a sample record that uses every value type:
// documents -> record or exact error (message, position, key path), and
// record -> text (golden layout) -> record, cross-read by Python's tomllib.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "platform/records/document.hpp"
#include "support/python_toml_check.hpp"

namespace sample {

namespace records = korvane::platform::records;

// The codec casts the index of a spelling to the enumerator, so this order must match the
// spellings in EnumTraits: dark_blue is 1 and spellings[1] is "dark_blue". Reordering one list
// alone would read one colour as another.
enum class Colour : std::uint8_t { red, dark_blue, green };

// Both keys may be absent, and these initialisers are then the values read. They differ from false
// and 0, so a test can tell a default from a zeroed member.
struct Inner {
    bool flag = true;
    std::uint16_t port = 7;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Has one required and one optional key, and serves as the element of a list of records. It can be
// read from a table or from an array that gives the members in order.
struct Item {
    std::string label;
    std::optional<std::uint8_t> weight;
    friend bool operator==(const Item&, const Item&) = default;
};

// Shares the key `name` with HandleForm, so the second key alone tells the two forms apart. The
// array holds exactly six bytes; five make this form fail.
struct WiredForm {
    std::string name;
    std::array<std::uint8_t, 6> mac{};
    friend bool operator==(const WiredForm&, const WiredForm&) = default;
};

struct HandleForm {
    std::string name;
    // Zero does not read as this type, so a table with `handle = 0` matches neither form and the
    // whole choice is refused.
    records::NonZeroU64 handle;
    friend bool operator==(const HandleForm&, const HandleForm&) = default;
};

using Form = std::variant<WiredForm, HandleForm>;

// An enumeration whose first value carries a record.
struct Dynamic {
    friend bool operator==(const Dynamic&, const Dynamic&) = default;
};
// Written as "None" in documents; the spelling comes from its place in the Rule variant, not from
// the name of this type. It has no members, so any two values are equal and only the chosen
// alternative carries meaning.
struct Off {
    friend bool operator==(const Off&, const Off&) = default;
};
using Rule = std::variant<Inner, Dynamic, Off>;

// A number given either as a whole number or as a float.
using Rate = std::variant<std::uint64_t, double>;

// The initialisers are the values read for defaulted keys that a document leaves out. Members
// without one are either required in the traits or start out empty. A new member needs an entry in
// RecordTraits as well, or it is neither read nor written.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    bool flag = false;
    std::optional<Colour> colour;
    std::vector<std::string> tags;
    std::set<std::string> labels;
    std::map<std::string, Inner> by_name;
    std::optional<Inner> inner;
    std::vector<Item> items;
    std::optional<Form> form;
    std::optional<records::IpAddress> address;
    std::optional<records::IpNetwork> network;
    std::optional<records::SocketAddress> endpoint;
    std::optional<records::Uuid> id;
    std::optional<std::filesystem::path> path;
    double ratio = 0.5;
    records::Count count;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::uint8_t u8 = 0;
    std::optional<Rule> rule;
    std::optional<Rate> rate;
    // Compares every member, so the round-trip tests notice any value lost between writing and
    // reading.
    friend bool operator==(const Sample&, const Sample&) = default;
};

// A record that ignores unknown keys and whose keys all have defaults.
struct Loose {
    std::string first = "one";
    std::optional<std::string> second;
    friend bool operator==(const Loose&, const Loose&) = default;
};

}  // namespace sample

namespace korvane::platform::records {

template <>
struct EnumTraits<sample::Colour> {
    static constexpr std::string_view name = "Colour";
    // In the order of the enumerators, because a value indexes this array directly. The spellings
    // are matched exactly: "Red" and "dark-blue" are both unknown.
    static constexpr std::array<std::string_view, 3> spellings{"red", "dark_blue", "green"};
};

template <>
struct RecordTraits<sample::Inner> {
    using R = sample::Inner;
    static constexpr std::string_view name = "Inner";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // The order here is the order of the written keys and of the names in the message about an
    // unknown key.
    static constexpr auto fields =
        std::tuple{field("flag", &R::flag, Presence::defaulted), field("port", &R::port, Presence::defaulted)};
};

template <>
struct RecordTraits<sample::Item> {
    using R = sample::Item;
    static constexpr std::string_view name = "Item";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // An empty weight is left out when written. In a table the key may be missing too, but the
    // array form needs both elements: ["x"] is refused with length 1, while ["i3", 4, "dropped"]
    // reads and its third element is ignored.
    static constexpr auto fields =
        std::tuple{field("label", &R::label, Presence::required), field("weight", &R::weight, Presence::optional)};
};

template <>
struct RecordTraits<sample::WiredForm> {
    using R = sample::WiredForm;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "Form::Wired";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // The same order applies to the array form, so ["eth0", [1, 2, 3, 4, 5, 6]] fills name and
    // then mac. Unknown keys must be refused here: a table holding both `mac` and `handle` would
    // otherwise match the first form and silently lose the handle.
    static constexpr auto fields =
        std::tuple{field("name", &R::name, Presence::required), field("mac", &R::mac, Presence::required)};
};

template <>
struct RecordTraits<sample::HandleForm> {
    using R = sample::HandleForm;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "Form::Handle";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields =
        std::tuple{field("name", &R::name, Presence::required), field("handle", &R::handle, Presence::required)};
};

template <>
struct ChoiceTraits<sample::Form> {
    // Appears in the one error a choice gives, "data did not match any variant of untagged enum
    // Form". The reasons why each form failed are not reported.
    static constexpr std::string_view name = "Form";
};

// Runs on a value that has already been read as a float, and its text becomes the error message
// unchanged, placed at the value. The finite check is needed for NaN, for which both comparisons
// are false. Both ends are allowed: 0.0 and 1.0 pass, 1.5 does not.
std::expected<void, std::string> ratio_in_range(const double& ratio) {
    if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) return std::unexpected("ratio must be between 0 and 1");
    return {};
}

template <>
struct TaggedTraits<sample::Rule> {
    static constexpr std::string_view name = "Rule";
    // Matched by position with the alternatives of Rule: Inner is "Fixed", Dynamic is "Dynamic"
    // and Off is "None". A change to the variant's order needs the same change here.
    static constexpr std::array<std::string_view, 3> spellings{"Fixed", "Dynamic", "None"};
};

template <>
struct ChoiceTraits<sample::Rate> {
    static constexpr std::string_view name = "Rate";
};

template <>
struct RecordTraits<sample::Sample> {
    using R = sample::Sample;
    static constexpr std::string_view name = "Sample";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // The order sets both the written layout and the list of names in the unknown-key message, so
    // a new field changes the golden text and that error case too. `flag` is written only when it
    // is true, while other defaulted keys such as `count` are written even at their default.
    // `ratio` carries a check that runs when a document is read.
    static constexpr auto fields =
        std::tuple{field("name", &R::name, Presence::required),
                   field("port", &R::port, Presence::required),
                   field("flag", &R::flag, Presence::defaulted).written_if([](const bool& flag) { return flag; }),
                   field("colour", &R::colour, Presence::optional),
                   field("tags", &R::tags, Presence::defaulted),
                   field("labels", &R::labels, Presence::defaulted),
                   field("by_name", &R::by_name, Presence::defaulted),
                   field("inner", &R::inner, Presence::optional),
                   field("items", &R::items, Presence::defaulted),
                   field("form", &R::form, Presence::optional),
                   field("address", &R::address, Presence::optional),
                   field("network", &R::network, Presence::optional),
                   field("endpoint", &R::endpoint, Presence::optional),
                   field("id", &R::id, Presence::optional),
                   field("path", &R::path, Presence::optional),
                   field("ratio", &R::ratio, Presence::defaulted).checked(ratio_in_range),
                   field("count", &R::count, Presence::defaulted),
                   field("u32", &R::u32, Presence::defaulted),
                   field("u64", &R::u64, Presence::defaulted),
                   field("u8", &R::u8, Presence::defaulted),
                   field("rule", &R::rule, Presence::optional),
                   field("rate", &R::rate, Presence::optional)};
};

template <>
struct RecordTraits<sample::Loose> {
    using R = sample::Loose;
    static constexpr std::string_view name = "Loose";
    // An unknown key is passed over together with everything below it. The text must still be
    // valid TOML, so a number too large for the parser fails even under an ignored key.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    static constexpr auto fields = std::tuple{field("first", &R::first, Presence::defaulted),
                                              field("second", &R::second, Presence::optional_defaulted)};
};

}  // namespace korvane::platform::records

namespace {

using namespace korvane::platform::records;
using sample::Sample;

// One faulty document and the full error expected from it. The first member also names the
// generated test, so it must be unique and made of letters, digits and underscores.
struct ErrorCase {
    const char* name;
    const char* document;
    const char* message;
    std::uint32_t line;
    std::uint32_t column;
    // The keys leading to the fault, outermost first, such as inner and then flag. It is empty for
    // faults of the document's top table. For an unknown key it names the enclosing table, not the
    // key itself.
    std::vector<std::string> key_path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. It keeps failure output down to the case name.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row reads as a whole Sample, so most documents first supply the required `name` and `port`
// to reach the fault under test. Only one fault is reported per document, and keys are visited in
// byte order: with both `port` and `name` wrong, the error is about `name` although `port` comes
// first in the text.
class SampleErrors : public testing::TestWithParam<ErrorCase> {};

// The position is exact even inside inline tables. In "rule = { Fixed = { port = -2 } }" the three
// openings take 9, 10 and 7 characters, so the value -2 is expected at column 27 with the path
// rule, Fixed, port.
TEST_P(SampleErrors, ReportsMessagePositionAndKeyPath) {
    const auto& c = GetParam();
    auto read = read_record_document<Sample>(c.document);
    // Must end the test on success, since there is then no error to read below.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.message);
    // The position is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(read.error().position.has_value());
    EXPECT_EQ(read.error().position->line, c.line);
    EXPECT_EQ(read.error().position->column, c.column);
    EXPECT_EQ(read.error().key_path, c.key_path);
}

// Column numbers count from 1; the key path leaves out array indices.
INSTANTIATE_TEST_SUITE_P(
    Documents, SampleErrors,
    testing::Values(
        ErrorCase{"missing_first_required", "flag = true\n", "missing field `name`", 1, 1, {}},
        ErrorCase{"missing_second_required", "name = \"a\"\n", "missing field `port`", 1, 1, {}},
        ErrorCase{"unknown_key",
                  "name = \"a\"\nport = 1\nzz = 1\n",
                  "unknown field `zz`, expected one of `name`, `port`, `flag`, `colour`, `tags`, `labels`, "
                  "`by_name`, `inner`, `items`, `form`, `address`, `network`, `endpoint`, `id`, `path`, "
                  "`ratio`, `count`, `u32`, `u64`, `u8`, `rule`, `rate`",
                  3,
                  1,
                  {}},
        ErrorCase{"unknown_key_in_nested_lists_two",
                  "name = \"a\"\nport = 1\n[inner]\nport = 1\nflags = 1\n",
                  "unknown field `flags`, expected `flag` or `port`",
                  5,
                  1,
                  {"inner"}},
        ErrorCase{"unknown_key_in_element",
                  "name = \"a\"\nport = 1\n[[items]]\nlabel = \"x\"\nweight = 3\nx = 1\n",
                  "unknown field `x`, expected `label` or `weight`",
                  6,
                  1,
                  {"items"}},
        // Byte order of keys decides which of two faults is reported.
        ErrorCase{"first_by_key_order",
                  "port = \"x\"\nname = 5\n",
                  "invalid type: integer `5`, expected a string",
                  2,
                  8,
                  {"name"}},
        ErrorCase{"bool_from_string",
                  "name = \"a\"\nport = 1\nflag = \"true\"\n",
                  "invalid type: string \"true\", expected a boolean",
                  3,
                  8,
                  {"flag"}},
        ErrorCase{"bool_from_integer",
                  "name = \"a\"\nport = 1\nflag = 1\n",
                  "invalid type: integer `1`, expected a boolean",
                  3,
                  8,
                  {"flag"}},
        ErrorCase{"u16_too_large",
                  "name = \"a\"\nport = 70000\n",
                  "invalid value: integer `70000`, expected an unsigned 16-bit integer",
                  2,
                  8,
                  {"port"}},
        ErrorCase{"u16_negative",
                  "name = \"a\"\nport = -1\n",
                  "invalid value: integer `-1`, expected an unsigned 16-bit integer",
                  2,
                  8,
                  {"port"}},
        ErrorCase{"u16_float",
                  "name = \"a\"\nport = 1400.0\n",
                  "invalid type: floating point `1400.0`, expected an unsigned 16-bit integer",
                  2,
                  8,
                  {"port"}},
        ErrorCase{"u8_too_large",
                  "name = \"a\"\nport = 1\nu8 = 256\n",
                  "invalid value: integer `256`, expected an unsigned 8-bit integer",
                  3,
                  6,
                  {"u8"}},
        ErrorCase{"u32_too_large",
                  "name = \"a\"\nport = 1\nu32 = 4294967296\n",
                  "invalid value: integer `4294967296`, expected an unsigned 32-bit integer",
                  3,
                  7,
                  {"u32"}},
        ErrorCase{"string_with_escapes",
                  "name = \"a\\\"b\\n\"\nport = \"x\"\n",
                  "invalid type: string \"x\", expected an unsigned 16-bit integer",
                  2,
                  8,
                  {"port"}},
        ErrorCase{"quoted_text_escapes",
                  "name = \"a\"\nport = \"q\\\"\\\\\\t\\u0001\"\n",
                  "invalid type: string \"q\\\"\\\\\\t\\u{1}\", expected an unsigned 16-bit integer",
                  2,
                  8,
                  {"port"}},
        ErrorCase{"sequence_for_string",
                  "name = [1]\nport = 1\n",
                  "invalid type: sequence, expected a string",
                  1,
                  8,
                  {"name"}},
        ErrorCase{"map_for_string", "name = {}\nport = 1\n", "invalid type: map, expected a string", 1, 8, {"name"}},
        ErrorCase{"datetime_for_string",
                  "name = 1979-05-27\nport = 1\n",
                  "invalid type: date-time, expected a string",
                  1,
                  8,
                  {"name"}},
        ErrorCase{"nested_value",
                  "name = \"a\"\nport = 1\n[inner]\nflag = \"no\"\n",
                  "invalid type: string \"no\", expected a boolean",
                  4,
                  8,
                  {"inner", "flag"}},
        ErrorCase{"record_from_integer",
                  "name = \"a\"\nport = 1\ninner = 3\n",
                  "invalid type: integer `3`, expected struct Inner",
                  3,
                  9,
                  {"inner"}},
        ErrorCase{"missing_in_element_points_at_table",
                  "name = \"a\"\nport = 1\nitems = [{ weight = 1 }]\n",
                  "missing field `label`",
                  3,
                  10,
                  {"items"}},
        ErrorCase{"array_element_error",
                  "name = \"a\"\nport = 1\ntags = [\"a\", 2]\n",
                  "invalid type: integer `2`, expected a string",
                  3,
                  14,
                  {"tags"}},
        ErrorCase{"tags_not_array",
                  "name = \"a\"\nport = 1\ntags = \"a\"\n",
                  "invalid type: string \"a\", expected a sequence",
                  3,
                  8,
                  {"tags"}},
        ErrorCase{"map_value_error",
                  "name = \"a\"\nport = 1\n[by_name.alpha]\nport = true\n",
                  "invalid type: boolean `true`, expected an unsigned 16-bit integer",
                  4,
                  8,
                  {"by_name", "alpha", "port"}},
        ErrorCase{"map_not_table",
                  "name = \"a\"\nport = 1\nby_name = 1\n",
                  "invalid type: integer `1`, expected a map",
                  3,
                  11,
                  {"by_name"}},
        ErrorCase{"array_form_too_short",
                  "name = \"a\"\nport = 1\nitems = [[]]\n",
                  "invalid length 0, expected struct Item with 2 elements",
                  3,
                  10,
                  {"items"}},
        // An optional key must still have its element in the array form.
        ErrorCase{"array_form_optional_needed",
                  "name = \"a\"\nport = 1\nitems = [[\"x\"]]\n",
                  "invalid length 1, expected struct Item with 2 elements",
                  3,
                  10,
                  {"items"}},
        ErrorCase{"enum_unknown",
                  "name = \"a\"\nport = 1\ncolour = \"Red\"\n",
                  "unknown variant `Red`, expected one of `red`, `dark_blue`, `green`",
                  3,
                  10,
                  {"colour"}},
        ErrorCase{"enum_hyphen",
                  "name = \"a\"\nport = 1\ncolour = \"dark-blue\"\n",
                  "unknown variant `dark-blue`, expected one of `red`, `dark_blue`, `green`",
                  3,
                  10,
                  {"colour"}},
        ErrorCase{"enum_empty_table",
                  "name = \"a\"\nport = 1\ncolour = {}\n",
                  "expected enum Colour as a table with exactly one entry, found 0 entries",
                  3,
                  10,
                  {"colour"}},
        ErrorCase{"enum_two_entries",
                  "name = \"a\"\nport = 1\ncolour = { red = {}, green = {} }\n",
                  "expected enum Colour as a table with exactly one entry, found 2 entries",
                  3,
                  10,
                  {"colour"}},
        ErrorCase{"enum_value_not_empty",
                  "name = \"a\"\nport = 1\ncolour = { red = 1 }\n",
                  "invalid type: integer `1`, expected unit variant Colour::red",
                  3,
                  18,
                  {"colour", "red"}},
        ErrorCase{"enum_unknown_table_key",
                  "name = \"a\"\nport = 1\ncolour = { blue = {} }\n",
                  "unknown variant `blue`, expected one of `red`, `dark_blue`, `green`",
                  3,
                  12,
                  {"colour"}},
        ErrorCase{"enum_integer",
                  "name = \"a\"\nport = 1\ncolour = 1\n",
                  "invalid type: integer `1`, expected enum Colour as a string or a table",
                  3,
                  10,
                  {"colour"}},
        ErrorCase{"choice_no_form",
                  "name = \"a\"\nport = 1\nform = { name = \"x\", mac = [1, 2, 3, 4, 5] }\n",
                  "data did not match any variant of untagged enum Form",
                  3,
                  8,
                  {"form"}},
        ErrorCase{"choice_keys_of_both",
                  "name = \"a\"\nport = 1\n[form]\nname = \"x\"\nmac = [1, 2, 3, 4, 5, 6]\nhandle = 2\n",
                  "data did not match any variant of untagged enum Form",
                  3,
                  1,
                  {"form"}},
        ErrorCase{"choice_zero_handle",
                  "name = \"a\"\nport = 1\nform = { name = \"x\", handle = 0 }\n",
                  "data did not match any variant of untagged enum Form",
                  3,
                  8,
                  {"form"}},
        ErrorCase{"ip_address",
                  "name = \"a\"\nport = 1\naddress = \"10.0.0.256\"\n",
                  "invalid IP address syntax",
                  3,
                  11,
                  {"address"}},
        ErrorCase{"ip_scoped",
                  "name = \"a\"\nport = 1\naddress = \"fe80::1%eth0\"\n",
                  "invalid IP address syntax",
                  3,
                  11,
                  {"address"}},
        ErrorCase{"network_prefix",
                  "name = \"a\"\nport = 1\nnetwork = \"10.0.0.0/33\"\n",
                  "invalid IP address syntax",
                  3,
                  11,
                  {"network"}},
        ErrorCase{"network_no_prefix",
                  "name = \"a\"\nport = 1\nnetwork = \"10.0.0.0\"\n",
                  "invalid IP address syntax",
                  3,
                  11,
                  {"network"}},
        ErrorCase{"socket_no_port",
                  "name = \"a\"\nport = 1\nendpoint = \"10.0.0.1\"\n",
                  "invalid socket address syntax",
                  3,
                  12,
                  {"endpoint"}},
        ErrorCase{"socket_v6_unbracketed",
                  "name = \"a\"\nport = 1\nendpoint = \"::1:53\"\n",
                  "invalid socket address syntax",
                  3,
                  12,
                  {"endpoint"}},
        ErrorCase{"uuid_text",
                  "name = \"a\"\nport = 1\nid = \"not-a-uuid\"\n",
                  "invalid UUID: expected 32 hexadecimal digits in groups of 8-4-4-4-12 separated by hyphens",
                  3,
                  6,
                  {"id"}},
        ErrorCase{"uuid_short_array",
                  "name = \"a\"\nport = 1\nid = [1, 2]\n",
                  "invalid length 2, expected an array of length 16",
                  3,
                  6,
                  {"id"}},
        ErrorCase{"uuid_bool",
                  "name = \"a\"\nport = 1\nid = true\n",
                  "invalid type: boolean `true`, expected a formatted UUID string",
                  3,
                  6,
                  {"id"}},
        ErrorCase{"path_integer",
                  "name = \"a\"\nport = 1\npath = 1\n",
                  "invalid type: integer `1`, expected path string",
                  3,
                  8,
                  {"path"}},
        ErrorCase{"float_from_string",
                  "name = \"a\"\nport = 1\nratio = \"x\"\n",
                  "invalid type: string \"x\", expected a 64-bit float",
                  3,
                  9,
                  {"ratio"}},
        ErrorCase{
            "value_check", "name = \"a\"\nport = 1\nratio = 1.5\n", "ratio must be between 0 and 1", 3, 9, {"ratio"}},
        ErrorCase{"count_negative",
                  "name = \"a\"\nport = 1\ncount = -3\n",
                  "invalid value: integer `-3`, expected an unsigned count",
                  3,
                  9,
                  {"count"}},
        ErrorCase{"tagged_record_value_as_string",
                  "name = \"a\"\nport = 1\nrule = \"Fixed\"\n",
                  "invalid type: unit variant, expected struct variant Rule::Fixed",
                  3,
                  8,
                  {"rule"}},
        ErrorCase{"tagged_record_inside",
                  "name = \"a\"\nport = 1\nrule = { Fixed = { port = -2 } }\n",
                  "invalid value: integer `-2`, expected an unsigned 16-bit integer",
                  3,
                  27,
                  {"rule", "Fixed", "port"}},
        ErrorCase{"tagged_unknown",
                  "name = \"a\"\nport = 1\nrule = \"none\"\n",
                  "unknown variant `none`, expected one of `Fixed`, `Dynamic`, `None`",
                  3,
                  8,
                  {"rule"}},
        ErrorCase{"tagged_unit_with_value",
                  "name = \"a\"\nport = 1\nrule = { None = 0 }\n",
                  "invalid type: integer `0`, expected unit variant Rule::None",
                  3,
                  17,
                  {"rule", "None"}},
        ErrorCase{"tagged_boolean",
                  "name = \"a\"\nport = 1\nrule = true\n",
                  "invalid type: boolean `true`, expected enum Rule as a string or a table",
                  3,
                  8,
                  {"rule"}},
        ErrorCase{"number_choice_string",
                  "name = \"a\"\nport = 1\nrate = \"1\"\n",
                  "data did not match any variant of untagged enum Rate",
                  3,
                  8,
                  {"rate"}},
        // The TOML reader's own errors carry no key path.
        ErrorCase{"syntax", "name = \n", "Error while parsing key-value pair: expected value, saw '\\n'", 1, 8, {}},
        ErrorCase{"repeated_key",
                  "name = \"a\"\nname = \"b\"\n",
                  "Error while parsing key-value pair: cannot redefine existing string 'name'",
                  2,
                  8,
                  {}},
        ErrorCase{"beyond_signed_64",
                  "name = \"a\"\nport = 1\nu64 = 9223372036854775808\n",
                  "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits",
                  3,
                  26,
                  {}}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Sets the two required keys and nothing else, giving a Sample that can be written and read back.
// Tests change single members from here, so a difference in the result comes from that member.
Sample minimal() {
    Sample s;
    s.name = "a";
    s.port = 1;
    return s;
}

TEST(SampleReading, DefaultsOptionalsAndEveryNotation) {
    // Puts one accepted notation on each line: a literal string, a hexadecimal number, a dotted
    // key, an inline table spread over lines with a trailing comma, and records given as arrays.
    // `flag` and `u8` are among the keys left out.
    auto read = read_record_document<Sample>(R"(
name = 'literal'
port = 0x10
colour = { dark_blue = [] }
tags = ["x", "y", "x"]
labels = ["b", "a", "b"]
by_name.first.port = 9
inner = {
    flag = false,
}
items = [["i1", 3], { label = "i2", weight = 255 }, ["i3", 4, "dropped"]]
form = { name = "eth0", handle = 7 }
address = "2001:db8::1"
network = "10.1.2.3/8"
endpoint = "[::1]:53"
id = "67E55044-10B1-426F-9247-BB680E5FE0C8"
path = "/var/lib/\e\x41"
ratio = 1
count = 18
u64 = 9223372036854775807
)");
    // GoogleTest evaluates the streamed text only when the assertion fails, so the error is never
    // read from a successful result.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const Sample& s = *read;
    EXPECT_EQ(s.name, "literal");
    EXPECT_EQ(s.port, 16);
    EXPECT_FALSE(s.flag);
    // An enumeration may be given as a one-entry table whose value is empty, and an empty array
    // counts as empty just as an empty table does.
    EXPECT_EQ(s.colour, sample::Colour::dark_blue);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y", "x"}));
    // The repeated "b" is dropped without an error, because the target is a set; the vector above
    // keeps its repeated "x" and the order.
    EXPECT_EQ(s.labels, (std::set<std::string>{"a", "b"}));
    // The dotted key names only `port`, so the map entry is created with `flag` at its default of
    // true.
    EXPECT_EQ(s.by_name.at("first"), (sample::Inner{true, 9}));
    EXPECT_EQ(s.inner, (sample::Inner{false, 7}));
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0], (sample::Item{"i1", 3}));
    EXPECT_EQ(s.items[1], (sample::Item{"i2", 255}));
    EXPECT_EQ(s.items[2], (sample::Item{"i3", 4}));
    // The Wired form is tried first and fails, as `mac` is missing and `handle` is unknown to it.
    // The Handle form then reads.
    EXPECT_EQ(s.form, (sample::Form{sample::HandleForm{"eth0", NonZeroU64{7}}}));
    EXPECT_EQ(to_string(*s.address), "2001:db8::1");
    EXPECT_EQ(to_string(*s.network), "10.1.2.3/8");
    EXPECT_EQ(to_string(*s.endpoint), "[::1]:53");
    EXPECT_EQ(to_string(*s.id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // "\e" reads as the byte 0x1b and "\x41" as "A". The expected literal is split in two because
    // in C++ "\x1bA" would be taken as one longer hexadecimal escape.
    EXPECT_EQ(*s.path,
              "/var/lib/\x1b"
              "A");
    // A whole number is accepted where a float is expected.
    EXPECT_EQ(s.ratio, 1.0);
    EXPECT_EQ(s.count.value, 18u);
    // The largest value a document can carry. One more is refused by the TOML parser itself,
    // although the member could hold it.
    EXPECT_EQ(s.u64, 9223372036854775807u);
}

TEST(SampleReading, FirstFormThatReadsWins) {
    // Both values use their array notation: the form lists its members in field order, and the
    // UUID is given as 16 byte values, where the last one, 255, becomes "ff".
    auto read = read_record_document<Sample>(
        "name = \"a\"\nport = 1\nform = [\"eth0\", [1, 2, 3, 4, 5, 6]]\nid = ["
        "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255]\n");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->form, (sample::Form{sample::WiredForm{"eth0", {1, 2, 3, 4, 5, 6}}}));
    EXPECT_EQ(to_string(*read->id), "00010203-0405-0607-0809-0a0b0c0d0eff");
}

TEST(SampleReading, IgnoringRecordSkipsUnknownKeysAndCutsDefaultedElements) {
    // The unknown key holds a nested array and table, so skipping it has to work for whole
    // subtrees and not just for plain values.
    auto read = read_record_document<sample::Loose>("zeta = { deep = [1, { x = 2 }] }\nfirst = \"f\"\n");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->first, "f");
    EXPECT_FALSE(read->second.has_value());
    // Still refused by the TOML reader: a number it cannot hold.
    auto overflow = read_record_document<sample::Loose>("x = 340282366920938463463374607431768211456\n");
    ASSERT_FALSE(overflow.has_value());
    // Only part of the message is compared, since its wording belongs to the TOML parser.
    EXPECT_NE(overflow.error().message.find("not representable"), std::string::npos);
}

TEST(SampleReading, EnumerationValuesCarryingRecords) {
    auto fixed = read_record_document<Sample>("name = \"a\"\nport = 1\nrule = { Fixed = { port = 9 } }\n");
    ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
    // The table under `Fixed` gives only the port, so the flag comes from Inner's default.
    EXPECT_EQ(fixed->rule, (sample::Rule{sample::Inner{true, 9}}));
    auto dynamic = read_record_document<Sample>("name = \"a\"\nport = 1\nrule = \"Dynamic\"\n");
    ASSERT_TRUE(dynamic.has_value()) << dynamic.error().text();
    EXPECT_EQ(dynamic->rule, (sample::Rule{sample::Dynamic{}}));
    // A value without members reads from its bare spelling, as "Dynamic" above, or as here from a
    // table entry with an empty value.
    auto off = read_record_document<Sample>("name = \"a\"\nport = 1\nrule = { None = [] }\n");
    ASSERT_TRUE(off.has_value()) << off.error().text();
    EXPECT_EQ(off->rule, (sample::Rule{sample::Off{}}));

    Sample s = minimal();
    s.rule = sample::Inner{false, 3};
    auto text = write_record_document(s);
    ASSERT_TRUE(text.has_value());
    // An alternative with members is written as a table named after its spelling. The leading
    // newline in the searched text makes sure that the header starts a line.
    EXPECT_NE(text->find("\n[rule.Fixed]\nflag = false\nport = 3\n"), std::string::npos) << *text;
    EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "");
    // value() throws when reading fails, which also fails the test.
    EXPECT_EQ(read_record_document<Sample>(*text).value(), s);
    s.rule = sample::Off{};
    text = write_record_document(s);
    // An alternative without members is written as a plain string, so it moves from a table of its
    // own to the keys at the top.
    EXPECT_NE(text->find("\nrule = \"None\"\n"), std::string::npos);
    EXPECT_EQ(read_record_document<Sample>(*text).value(), s);
}

TEST(SampleReading, NumberChoiceTriesWholeNumberThenFloat) {
    // The first value() requires a successful read and the second a rate that is present; either
    // one throws otherwise.
    auto rate = [](std::string_view value) {
        return read_record_document<Sample>("name = \"a\"\nport = 1\nrate = " + std::string(value) + "\n")
            .value()
            .rate.value();
    };
    // 5 would also read as a float, so this result depends on the whole number being the first
    // alternative of Rate.
    EXPECT_EQ(rate("5"), (sample::Rate{std::uint64_t{5}}));
    EXPECT_EQ(rate("2.5"), (sample::Rate{2.5}));
    // A negative number does not fit the unsigned alternative, so the choice moves on and -1 is
    // read as the float -1.0.
    EXPECT_EQ(rate("-1"), (sample::Rate{-1.0}));
}

TEST(ParseErrorText, StatesPositionKeyPathAndMessage) {
    ParseError full{"invalid type: map, expected a string", Position{3, 20}, {"home_client", "dns_preferences"}};
    EXPECT_EQ(full.text(), "line 3, column 20, key home_client.dns_preferences: invalid type: map, expected a string");
    // With neither a position nor a key path the prefix disappears entirely, including its colon.
    ParseError bare{"missing field `mode`", std::nullopt, {}};
    EXPECT_EQ(bare.text(), "missing field `mode`");
}

// Documents that made toml++ 3.3.0 fail its own checks, run off a character
// table or overflow the stack: each is refused with a reading error.
TEST(DocumentLimits, MalformedOrHugeDocumentsAreReadingErrors) {
    // Holds strings and not views, because several documents are put together at run time from
    // temporaries.
    struct Row {
        std::string document;
        std::string text;
    };
    // Becomes a dotted key of 20,001 parts, far beyond the limit of 128 levels.
    std::string deep_key = "a";
    for (int i = 0; i < 20'000; ++i)
        deep_key += ".a";
    // For the bare dotted key, 128 parts and the dots between them fill 255 columns, so column 256
    // is the dot that would open level 129. In the array row the key is one level and bracket n
    // stands at column 4 + n, so the 128th bracket, at column 132, is one level too many. The
    // comment row is one byte over the size limit, and that error has no position.
    const Row rows[] = {
        {"[=",
         "line 1, column 2: Error while parsing key: expected bare key starting character or string delimiter, "
         "saw '='"},
        {"[}",
         "line 1, column 2: Error while parsing key: expected bare key starting character or string delimiter, "
         "saw '}'"},
        {"[[=",
         "line 1, column 3: Error while parsing key: expected bare key starting character or string "
         "delimiter, saw '='"},
        {"p=[}", "line 1, column 4: Error while parsing value: could not determine value type"},
        {"a=1979-05-27T:", "line 1, column 14: Error while parsing time: expected 2-digit hour, saw ':'"},
        {"\u00a7",
         "line 1, column 1: Error while parsing root table: expected keys, tables, whitespace or comments, "
         "saw '\u00a7'"},
        {deep_key + " = 1", "line 1, column 256: keys and values nest deeper than 128 levels"},
        {"[" + deep_key + "]", "line 1, column 129: keys and values nest deeper than 128 levels"},
        {"a = " + std::string(200, '[') + std::string(200, ']'),
         "line 1, column 132: keys and values nest deeper "
         "than 128 levels"},
        {"# " + std::string(kMaxDocumentBytes - 1, 'x'), "document is larger than 1048576 bytes"},
    };
    for (const Row& row : rows) {
        auto read = parse_toml_document(row.document);
        // The document is cut to 40 characters in failure output, as some rows run to a megabyte.
        ASSERT_FALSE(read.has_value()) << row.document.substr(0, 40);
        EXPECT_EQ(read.error().text(), row.text) << row.document.substr(0, 40);
    }
    // At the limits, and a key that only looked like whitespace to toml++.
    std::string keys = "a";
    // Starts at 1 because `keys` already holds one part, which makes exactly 128 parts, the
    // deepest key accepted.
    for (int i = 1; i < 128; ++i)
        keys += ".a";
    // The comment document has exactly kMaxDocumentBytes bytes, two for "# " and the rest filler.
    // The last document has dots inside a string and a comment, where they do not separate keys.
    for (const std::string& fine : {keys + " = 1", "# " + std::string(kMaxDocumentBytes - 2, 'x'),
                                    std::string("\u02bc = 1"), std::string("s = \"a.b.c\" # x.y.z\n")}) {
        auto read = parse_toml_document(fine);
        EXPECT_TRUE(read.has_value()) << fine.substr(0, 40) << ": " << read.error().text();
    }
}

TEST(SampleWriting, GoldenLayout) {
    Sample s = minimal();
    s.flag = true;
    s.colour = sample::Colour::dark_blue;
    s.tags = {"t\"1", "t\\2\x7f"};
    // Inserted before "a" but written after it, since the map sorts its keys. The space in this
    // key forces quotes in the table header.
    s.by_name["b c"] = sample::Inner{false, 1};
    s.by_name["a"] = sample::Inner{};
    s.inner = sample::Inner{};
    // The second item has no weight, so its table must contain the label alone instead of some
    // mark for an empty value.
    s.items = {{"i1", 3}, {"i2", std::nullopt}};
    s.form = sample::WiredForm{"eth0", {0, 17, 34, 51, 68, 255}};
    // An IPv4-mapped address must stay in its IPv6 notation and not shrink to 10.0.0.1.
    s.address = parse_ip_address("::ffff:10.0.0.1").value();
    s.network = parse_ip_network("fd00::/8").value();
    s.endpoint = parse_socket_address("127.0.0.1:8888").value();
    s.id = parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
    s.path = "/tmp/a b";
    s.ratio = 0.1;
    s.u64 = 5;
    auto text = write_record_document(s);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    // Plain values come first in field order, and whatever needs a table header follows. This
    // order is required: in TOML a key written after a header belongs to that table. Empty
    // optionals such as `rule` and `rate` leave no trace, whereas the empty `labels` is written as
    // [].
    EXPECT_EQ(*text, R"(name = "a"
port = 1
flag = true
colour = "dark_blue"
tags = ["t\"1", "t\\2\u007F"]
labels = []
address = "::ffff:10.0.0.1"
network = "fd00::/8"
endpoint = "127.0.0.1:8888"
id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
path = "/tmp/a b"
ratio = 0.1
count = 0
u32 = 0
u64 = 5
u8 = 0

[by_name.a]
flag = true
port = 7

[by_name."b c"]
flag = false
port = 1

[inner]
flag = true
port = 7

[[items]]
label = "i1"
weight = 3

[[items]]
label = "i2"

[form]
name = "eth0"
mac = [0, 17, 34, 51, 68, 255]
)");
    // An empty result means that Python's own TOML parser found nothing to object to, so the check
    // does not rest solely on the reader that belongs to this writer.
    EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "");
    auto back = read_record_document<Sample>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s);
}

TEST(SampleWriting, EmptyListsAndTablesKeepTheirForm) {
    Sample s = minimal();
    s.by_name["only"] = sample::Inner{};
    auto text = write_record_document(s);
    ASSERT_TRUE(text.has_value());
    // An empty list of records stays an inline array; a map whose only
    // content is a table gets no header of its own.
    EXPECT_NE(text->find("items = []\n"), std::string::npos);
    // The header of the entry already implies its parent table, so a separate one would be
    // redundant.
    EXPECT_EQ(text->find("[by_name]\n"), std::string::npos);
    EXPECT_NE(text->find("[by_name.only]\n"), std::string::npos);
    EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "");
    // Reading back shows that the map without a header of its own and the empty list both survive.
    auto back = read_record_document<Sample>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s);
}

TEST(SampleWriting, RefusesWhatNoReaderCouldReadBack) {
    Sample s = minimal();
    // The byte 0xff never occurs in UTF-8, though a Linux file name may contain it. TOML text must
    // be UTF-8, so the write fails instead of altering the path.
    s.path = std::filesystem::path("/tmp/\xff");
    EXPECT_EQ(write_record_document(s).error().message, "path contains invalid UTF-8 characters");
    s = minimal();
    // Opens a two-byte UTF-8 sequence that never ends, so this covers text that breaks off as well
    // as a byte that is wrong in itself.
    s.name = "\xc3";
    EXPECT_EQ(write_record_document(s).error().message, "text contains invalid UTF-8 characters");
    s = minimal();
    // 2^63 is one more than the largest signed 64-bit integer. The member can hold it, but the
    // reader would refuse the number, so the writer does so first.
    s.u64 = 9223372036854775808u;
    EXPECT_EQ(write_record_document(s).error().message, "integer exceeds the TOML integer range");
}

TEST(SampleWriting, FloatsKeepTheirKind) {
    // All four lie within 0 and 1, because reading back runs ratio_in_range. The whole values 0.0
    // and 1.0 could be mistaken for integers in the text, and 1e-300 would be lost by a fixed
    // number of decimals.
    for (double ratio : {0.0, 1.0, 0.25, 1e-300}) {
        Sample s = minimal();
        s.ratio = ratio;
        auto text = write_record_document(s);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "") << ratio;
        auto back = read_record_document<Sample>(*text);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        // Compared without a tolerance: the written digits must bring back the same double.
        EXPECT_EQ(back->ratio, ratio);
    }
}

}  // namespace
