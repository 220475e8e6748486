// The add-home text reader: host identities, connection codes (built by
// flatc from JSON, as an independent writer, or by hand where flatc would
// not write the fault) and pairing codes, and the texts the window shows.
#include "mesh_vpn/pairing/home_code/home_code.hpp"

#include <gtest/gtest.h>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/flatc_tool.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using namespace korvane::mesh_vpn::pairing::home_code;
using namespace korvane::test_support;
using korvane::relay::crypto::base64_encode;
using korvane::relay::crypto::Base64Alphabet;
using nlohmann::json;
using E = HomeCodeError;

// Set once, before the tests run; each connection code below is encoded against this one schema.
const std::string kSchema = schema_file("pairing/home_code/schema/connection_code");

// A failed encoding is reported with the JSON that caused it, but the test goes on with empty
// bytes: `ASSERT_*` can't be used in a function that returns a value.
std::vector<std::uint8_t> connection_code(const json& fields) {
    auto bytes = flatc_encode(kSchema, fields.dump());
    EXPECT_FALSE(bytes.empty()) << fields.dump();
    return bytes;
}

// Spare bits matter here: seven bytes (56 bits) need ten characters (60 bits), so the last
// character carries four bits that must be zero. The trailing-bits row ends such a text in "B",
// value 1, which sets one of them.
std::string text_of(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes, Base64Alphabet::UrlSafe);
}

// `size` must not be below the current size, or `resize` would cut the code instead of adding
// zeros. A FlatBuffer is read through offsets from its front, so zeros after it leave its content
// unchanged.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

using Outcome = std::variant<HomeCodeInput, HomeCodeError>;

// Puts value and error into one comparable type, so a table row can expect either and a single
// `EXPECT_EQ` covers both.
Outcome outcome(const std::expected<HomeCodeInput, HomeCodeError>& result) {
    if (result) return *result;
    return result.error();
}

TEST(HomeCode, SortsAndChecksEveryForm) {
    const json valid = {{"version", 1}, {"host_identity", host_identity()}, {"access", 1}};
    const auto with = [&](const char* key, const json& value) {
        json fields = valid;
        // A null `value` drops the field from the JSON, which is how the "no version" style rows
        // are made. Every other field stays valid, so the expected error can only come from the
        // one named.
        if (value.is_null()) {
            fields.erase(key);
        } else {
            fields[key] = value;
        }
        return text_of(connection_code(fields));
    };
    const auto code_bytes = connection_code(valid);
    const auto pairing_code = *write_pairing_code(sample_invitation());
    auto challenge_frame = *encode_pairing_frame(sample_messages()[2]);
    // A connection code whose string runs past the end of the buffer.
    ASSERT_GT(code_bytes.size(), 8u);
    // Cutting at the end keeps the file identifier in bytes 4 to 7, so the text is still
    // recognised as a connection code and gives the damaged error, not `NotHomeCode`.
    const std::vector<std::uint8_t> damaged(code_bytes.begin(), code_bytes.end() - 8);

    const HomeCodeInput host{HomeCodeInput::HostIdentity{host_identity()}};
    // Same identity as `host` but another alternative, so the rows also check which form was
    // recognised.
    const HomeCodeInput connection{HomeCodeInput::ConnectionCode{host_identity()}};
    // Several rows fix the order of checks. 3,073 characters is also an impossible Base64 length
    // (remainder 1 after division by 4), yet `TooLong` must win. 43 characters with a "=" must
    // fail as an identity, not as Base64. 257 bytes make only 343 characters, so that `TooLong`
    // comes from the limit on decoded bytes.
    const struct {
        const char* name;
        std::string text;
        Outcome expected;
    } rows[] = {
        // The host identity itself.
        {"identity with white space around it", "  " + host_identity() + "\n", host},
        {"43 characters that are no identity", non_point_identity_text(), E::InvalidHostIdentity},
        {"noncanonical identity", with_trailing_bit(host_identity()), E::InvalidHostIdentity},
        {"43 characters outside the alphabet", std::string(42, 'A') + "=", E::InvalidHostIdentity},
        // Length and Base64.
        {"3,072 characters are decoded", std::string(3072, 'A'), E::NotHomeCode},
        {"3,073 characters", std::string(3073, 'A'), E::TooLong},
        {"padding", text_of(code_bytes) + "=", E::NotBase64},
        {"plus", "+" + text_of(code_bytes).substr(1), E::NotBase64},
        {"slash", text_of(code_bytes).substr(1) + "/", E::NotBase64},
        {"non-zero trailing bits", text_of(std::vector<std::uint8_t>(7)).substr(0, 9) + "B", E::NotBase64},
        // Connection codes.
        {"connection code", text_of(code_bytes), connection},
        {"connection code of 256 bytes", text_of(padded(code_bytes, 256)), connection},
        {"connection code of 257 bytes", text_of(padded(code_bytes, 257)), E::TooLong},
        {"version 2", with("version", 2), E::ConnectionCodeVersion},
        {"no version", with("version", nullptr), E::ConnectionCodeVersion},
        {"no identity", with("host_identity", nullptr), E::InvalidHostIdentity},
        {"noncanonical identity inside", with("host_identity", with_trailing_bit(host_identity())),
         E::InvalidHostIdentity},
        {"access 2", with("access", 2), E::ConnectionCodeAccess},
        {"no access", with("access", nullptr), E::ConnectionCodeAccess},
        {"damaged", text_of(damaged), E::DamagedConnectionCode},
        // Pairing codes.
        {"pairing code", pairing_code, HomeCodeInput{HomeCodeInput::PairingCode{sample_invitation()}}},
        {"pairing code with white space around it", "\t" + pairing_code + " \u3000",
         HomeCodeInput{HomeCodeInput::PairingCode{sample_invitation()}}},
        {"challenge frame written as a code", text_of(challenge_frame), E::NotHomeCode},
        {"empty", "", E::NotHomeCode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(parse_home_code(row.text)), row.expected);
    }
}

TEST(HomeCode, ConnectionCodeReaderTakesOnlyItsOwnBuffers) {
    const auto code = connection_code({{"version", 1}, {"host_identity", host_identity()}, {"access", 1}});
    EXPECT_EQ(parse_connection_code(code), host_identity());
    // A valid code placed one byte off its alignment is read the same.
    std::vector<std::uint8_t> storage(code.size() + 1);
    std::ranges::copy(code, storage.begin() + 1);
    // The vector's storage is aligned, so starting one byte in makes the buffer misaligned on
    // every run, not by chance.
    EXPECT_EQ(parse_connection_code(std::span(storage).subspan(1)), host_identity());

    auto other = code;
    // Byte 7 is the last character of the identifier, turning "RLHA" into "RLHB"; the rest stays a
    // well-formed buffer.
    other[7] = 'B';
    // Seven bytes can't hold the whole identifier, so they are no home code. Eight bytes hold it,
    // but the root offset of 8 points just past the end, so that buffer counts as damaged.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        HomeCodeError expected;
    } rows[] = {
        {"7 bytes", {4, 0, 0, 0, 'R', 'L', 'H'}, E::NotHomeCode},
        {"another identifier", other, E::NotHomeCode},
        {"a pairing frame", *encode_pairing_frame(sample_messages()[0]), E::NotHomeCode},
        {"8 bytes", {8, 0, 0, 0, 'R', 'L', 'H', 'A'}, E::DamagedConnectionCode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse_connection_code(row.bytes);
        // Must stop the test here, since calling `error()` on a result that holds a value is
        // undefined.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.expected);
    }
}

TEST(HomeCode, ErrorTexts) {
    // The position is the numeric value of the `HomeCodeError`, so a new or moved enumerator needs
    // its text at the same index.
    const std::string_view texts[] = {
        "This code is too long for a Korvane pairing code or connection code.",
        "This is not a Korvane pairing code or connection code.",
        "This Korvane connection code is damaged. Copy or scan it again.",
        "This is not a Korvane pairing code or connection code.",
        "This home connection code needs a newer app.",
        "The home identity in this code is invalid.",
        "This home connection code needs a newer app.",
    };
    for (std::uint8_t value = 0; value < std::size(texts); ++value) {
        SCOPED_TRACE(int(value));
        EXPECT_EQ(connection_code_error_text(static_cast<HomeCodeError>(value)), texts[value]);
    }
    // The loop above checks by number only; these two checks tie the shared texts to the
    // enumerator names.
    EXPECT_EQ(connection_code_error_text(E::NotBase64), connection_code_error_text(E::NotHomeCode));
    EXPECT_EQ(connection_code_error_text(E::ConnectionCodeVersion),
              connection_code_error_text(E::ConnectionCodeAccess));
}

}  // namespace
