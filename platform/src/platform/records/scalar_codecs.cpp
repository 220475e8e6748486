// Codecs of the scalar value types: which TOML kinds each accepts, its
// expecting text, its range and its written form.
#include <limits>

#include "platform/records/codec.hpp"
#include "platform/records/toml_text.hpp"

namespace korvane::platform::records {

namespace {

// The write methods of strings and paths refuse bytes that are not UTF-8, each with its own
// message, because the message is all that a WriteError carries.
constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
constexpr std::string_view kInvalidUtf8Text = "text contains invalid UTF-8 characters";

// Shared first step of every codec below that takes a string. Only a TOML string node passes, and
// any other kind gives the invalid-type error with the caller's expecting text. The content is
// returned unchecked, so an empty string passes here.
ReadResult<std::string> read_string(const toml::node& node, std::string_view expecting) {
    const auto* string = node.as_string();
    if (string == nullptr) return std::unexpected(invalid_type(node, expecting));
    return string->get();
}

// A string holding a value that has a text form of its own.
template <class T, class Parse>
ReadResult<T> read_parsed(const toml::node& node, std::string_view expecting, Parse parse) {
    auto text = read_string(node, expecting);
    if (!text) return std::unexpected(std::move(text.error()));
    // Two failures are kept apart: a node of the wrong kind was reported above with the expecting
    // text, while a string that does not parse carries the parser's own message. For an IP
    // address, the integer 5 fails the first way and the string "abc" the second.
    auto value = parse(*text);
    if (!value) return std::unexpected(custom_error(std::move(value.error())));
    return *value;
}

}  // namespace

// Accepts an integer node whose value lies in minimum..maximum, both ends included. A node of
// another kind is an invalid type, and an integer outside the range an invalid value. With the
// range 1..100, both 0 and 101 are refused.
ReadResult<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t minimum, std::uint64_t maximum,
                                        std::string_view expecting) {
    const auto* integer = node.as_integer();
    if (integer == nullptr) return std::unexpected(invalid_type(node, expecting));
    std::int64_t value = integer->get();
    // The sign is tested before the casts, because a negative number cast to unsigned turns huge:
    // -1 becomes 2^64-1, which would pass when maximum is the largest 64-bit value.
    if (value < 0 || static_cast<std::uint64_t>(value) < minimum || static_cast<std::uint64_t>(value) > maximum) {
        return std::unexpected(invalid_value(found_text(node), expecting));
    }
    return static_cast<std::uint64_t>(value);
}

// Writing can fail although the type is unsigned: 2^63-1 is written as 9223372036854775807, and
// 2^63 gives a WriteError.
WriteResult integer_literal(std::uint64_t value) {
    // TOML integers stop at the signed 64-bit range; a larger value would
    // write a document that no TOML reader accepts.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(WriteError{"integer exceeds the TOML integer range"});
    }
    return out_literal(std::to_string(value));
}

std::string Codec<bool>::expecting() {
    return "a boolean";
}
ReadResult<bool> Codec<bool>::read(const toml::node& node) {
    const auto* boolean = node.as_boolean();
    if (boolean == nullptr) return std::unexpected(invalid_type(node, expecting()));
    return boolean->get();
}
WriteResult Codec<bool>::write(const bool& value) {
    return out_literal(value ? "true" : "false");
}

std::string Codec<std::string>::expecting() {
    return "a string";
}
ReadResult<std::string> Codec<std::string>::read(const toml::node& node) {
    return read_string(node, expecting());
}
WriteResult Codec<std::string>::write(const std::string& value) {
    // The check has to come first, since toml_string requires valid UTF-8.
    if (!is_valid_utf8(value)) return std::unexpected(WriteError{std::string(kInvalidUtf8Text)});
    return out_literal(toml_string(value));
}

std::string Codec<std::filesystem::path>::expecting() {
    return "path string";
}
ReadResult<std::filesystem::path> Codec<std::filesystem::path>::read(const toml::node& node) {
    auto text = read_string(node, expecting());
    if (!text) return std::unexpected(std::move(text.error()));
    // The path is built from the string as written. Nothing is made absolute or normalised, and
    // the file system is not consulted.
    return std::filesystem::path(std::move(*text));
}
WriteResult Codec<std::filesystem::path>::write(const std::filesystem::path& value) {
    // A native path is a run of bytes that need not be UTF-8, whereas a TOML document must be, so
    // some usable paths cannot be written and end in an error.
    const std::string& text = value.native();
    if (!is_valid_utf8(text)) return std::unexpected(WriteError{std::string(kInvalidUtf8Path)});
    return out_literal(toml_string(text));
}

std::string Codec<NonZeroU64>::expecting() {
    return "a non-zero unsigned 64-bit integer";
}
ReadResult<NonZeroU64> Codec<NonZeroU64>::read(const toml::node& node) {
    // The minimum of 1 is what keeps zero out of a NonZeroU64 read from a document. The maximum
    // sets no limit of its own, because a TOML integer node holds a signed 64-bit value and so
    // ends at 2^63-1.
    auto value = read_unsigned(node, 1, std::numeric_limits<std::uint64_t>::max(), expecting());
    if (!value) return std::unexpected(std::move(value.error()));
    return NonZeroU64{*value};
}
WriteResult Codec<NonZeroU64>::write(const NonZeroU64& value) {
    return integer_literal(value.value);
}

std::string Codec<Count>::expecting() {
    return "an unsigned count";
}
ReadResult<Count> Codec<Count>::read(const toml::node& node) {
    // Zero is a valid count, so only negative integers fall outside this range.
    auto value = read_unsigned(node, 0, std::numeric_limits<std::uint64_t>::max(), expecting());
    if (!value) return std::unexpected(std::move(value.error()));
    return Count{*value};
}
WriteResult Codec<Count>::write(const Count& value) {
    return integer_literal(value.value);
}

std::string Codec<double>::expecting() {
    return "a 64-bit float";
}
ReadResult<double> Codec<double>::read(const toml::node& node) {
    if (const auto* floating = node.as_floating_point()) return floating->get();
    // An integer is accepted where a float is wanted, so 3 reads as 3.0. It is written back
    // through float_text as "3.0" and is a float from then on.
    if (const auto* integer = node.as_integer()) return static_cast<double>(integer->get());
    return std::unexpected(invalid_type(node, expecting()));
}
WriteResult Codec<double>::write(const double& value) {
    return out_literal(float_text(value));
}

std::string Codec<IpAddress>::expecting() {
    return "IP address";
}
ReadResult<IpAddress> Codec<IpAddress>::read(const toml::node& node) {
    return read_parsed<IpAddress>(node, expecting(), parse_ip_address);
}
WriteResult Codec<IpAddress>::write(const IpAddress& value) {
    // The text of an address holds only ASCII characters, so no UTF-8 check is needed before
    // quoting, unlike for strings and paths. The same goes for the networks, socket addresses and
    // UUIDs below.
    return out_literal(toml_string(to_string(value)));
}

std::string Codec<IpNetwork>::expecting() {
    return "IPv4 or IPv6 network address";
}
ReadResult<IpNetwork> Codec<IpNetwork>::read(const toml::node& node) {
    return read_parsed<IpNetwork>(node, expecting(), parse_ip_network);
}
WriteResult Codec<IpNetwork>::write(const IpNetwork& value) {
    return out_literal(toml_string(to_string(value)));
}

std::string Codec<SocketAddress>::expecting() {
    return "socket address";
}
ReadResult<SocketAddress> Codec<SocketAddress>::read(const toml::node& node) {
    return read_parsed<SocketAddress>(node, expecting(), parse_socket_address);
}
WriteResult Codec<SocketAddress>::write(const SocketAddress& value) {
    return out_literal(toml_string(to_string(value)));
}

std::string Codec<Uuid>::expecting() {
    return "a formatted UUID string";
}
ReadResult<Uuid> Codec<Uuid>::read(const toml::node& node) {
    // A UUID may also be given as an array of 16 byte values. That form goes to the array codec,
    // whose errors are passed on unchanged; every other kind of node must be a string. Writing
    // produces the hyphenated string, so a UUID read from an array does not keep that form.
    if (node.is_array()) {
        auto bytes = Codec<std::array<std::uint8_t, 16>>::read(node);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return Uuid{*bytes};
    }
    return read_parsed<Uuid>(node, expecting(), parse_uuid);
}
WriteResult Codec<Uuid>::write(const Uuid& value) {
    return out_literal(toml_string(to_string(value)));
}

}  // namespace korvane::platform::records
