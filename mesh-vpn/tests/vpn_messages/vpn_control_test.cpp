// The classic VPN control message against flatc as an independent codec:
// flatc builds the requests and answers our classifier and decoders read,
// and reads the refusals we encode. Every field rule of requests and
// answers, the size limits and the tunnel-address rule.
#include "mesh_vpn/vpn_messages/vpn_control.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "support/flatc_tool.hpp"
#include "support/ip_values.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::test_support::flatc_decode;
using korvane::test_support::flatc_encode;
using korvane::test_support::ip;
using korvane::test_support::net;
using korvane::test_support::outcome;
using korvane::test_support::with;
using nlohmann::json;
namespace fb = flatbuffers;

const std::string kSchema = korvane::test_support::schema_file("vpn_messages/schema/vpn_control");

// 10.77.0.N as the number the message carries.
std::uint32_t tunnel_v4(std::uint8_t host) {
    return (10u << 24) | (77u << 16) | host;
}

// The address fd77:a4c1:5e29::N as 16 bytes in network order. Only the last byte varies, and it
// has to equal the last octet of the IPv4 address for the pair to be valid.
json tunnel_v6(std::uint8_t host) {
    return json::array({0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, host});
}

// With 16 entries this is the IPv6 address "::"; with 15 it is an address of the wrong length.
json zeros(std::size_t n) {
    return json(std::vector<int>(n, 0));
}

json v4_routes(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i)
        list.push_back({{"address", (10u << 24) | (i << 8)}, {"prefix", 24}});
    return list;
}

// Route i differs in its second byte, which the /16 prefix still covers: i = 24 gives 2018::/16. A
// 25th route therefore raises the count without repeating an earlier one.
json v6_routes(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        json address = zeros(16);
        address[0] = 0x20;
        address[1] = i;
        list.push_back({{"address", address}, {"prefix", 16}});
    }
    return list;
}

// The connection request that passes: both default routes and a password.
json request() {
    return {{"routes", json::array({json::object()})},
            {"ipv6_routes", json::array({{{"address", zeros(16)}}})},
            {"password", "correct horse"}};
}

// Both addresses end in host 2, the lowest host number the tests expect to be accepted. Rows that
// change one address without the other break the pair.
json accepted() {
    return {{"kind", 1}, {"tunnel_ip", tunnel_v4(2)}, {"tunnel_ipv6", tunnel_v6(2)}, {"message", "Connected"}};
}

// A refusal carries a message and no tunnel addresses; a row that adds one is expected to fail.
json refused() {
    return {{"kind", 2}, {"message", "wrong password"}};
}

Bytes build(const json& message) {
    return korvane::test_support::build_fixture(kSchema, message);
}

// The codec's errors begin with this text, so the rows spell out just the part that tells one rule
// from another.
const std::string kPrefix = "VPN protocol error: ";

TEST(VpnControl, ClassifiesAndDecodesRequestsAndAnswers) {
    // The route count is reported in two ways. For 65 routes the classifier gives this text, while
    // the full decoder says that 1-64 routes are required.
    const std::string route_limit = kPrefix + "VPN connection request exceeds its route limit";
    // The request must hold exactly the two default routes. A third route fails like a missing
    // one, and so do 64 valid routes that pass the count but include no default.
    const std::string defaults = kPrefix + "VPN connection must request IPv4 and IPv6 default routes";
    const std::string bad_prefix = kPrefix + "invalid client route: invalid IP prefix length";
    // One error covers every bad pair: a host number of 1 or 255, a different third octet, or IPv4
    // and IPv6 hosts that differ. Hosts 2 and 254 are the accepted ends.
    const std::string invalid_pair = kPrefix + "VPN host assigned invalid tunnel addresses";
    const std::string extended = kPrefix + "extended VPN control message requires a typed decoder";
    const std::string unknown_kind = kPrefix + "unknown VPN control message kind";
    // Each row has two results because the classifier looks at less than the decoder. It refuses
    // an unknown kind, an extended variant and too many routes, and leaves the field rules to the
    // decoder. The 65 routes are 40 + 25, so the limit is on the sum of both lists. Empty strings
    // matter as well: an empty password in an answer or an empty message in a request counts as a
    // field that is present.
    const struct {
        std::string name;
        json message;
        std::string classified;
        std::string decoded;
    } rows[] = {
        {"request", request(), "ok", "ok"},
        {"only the IPv4 default", with(request(), {{"ipv6_routes", nullptr}}), "ok", defaults},
        {"a third route",
         with(request(), {{"routes", json::array({json::object(), {{"address", 167772160}, {"prefix", 8}}})}}), "ok",
         defaults},
        {"no routes", with(request(), {{"routes", nullptr}, {"ipv6_routes", nullptr}}), "ok",
         kPrefix + "VPN connection requires 1-64 routes"},
        {"64 routes", with(request(), {{"routes", v4_routes(40)}, {"ipv6_routes", v6_routes(24)}}), "ok", defaults},
        {"65 routes", with(request(), {{"routes", v4_routes(40)}, {"ipv6_routes", v6_routes(25)}}), route_limit,
         kPrefix + "VPN connection requires 1-64 routes"},
        {"IPv4 prefix 33", with(request(), {{"routes", json::array({{{"prefix", 33}}})}}), "ok", bad_prefix},
        {"IPv6 prefix 129",
         with(request(), {{"ipv6_routes", json::array({{{"address", zeros(16)}, {"prefix", 129}}})}}), "ok",
         bad_prefix},
        {"IPv6 route without address", with(request(), {{"ipv6_routes", json::array({json::object()})}}), "ok",
         kPrefix + "IPv6 client route has no address"},
        {"IPv6 route of 15 bytes", with(request(), {{"ipv6_routes", json::array({{{"address", zeros(15)}}})}}), "ok",
         kPrefix + "IPv6 client route address is not 16 bytes"},
        {"password of 1,024 bytes", with(request(), {{"password", std::string(1024, 'p')}}), "ok", "ok"},
        {"password of 1,025 bytes", with(request(), {{"password", std::string(1025, 'p')}}), "ok",
         kPrefix + "VPN password exceeds hard limit"},
        {"request with an empty message", with(request(), {{"message", ""}}), "ok",
         kPrefix + "VPN connection request contains response fields"},
        {"request with a tunnel address", with(request(), {{"tunnel_ip", tunnel_v4(2)}}), "ok",
         kPrefix + "VPN connection request contains response fields"},
        {"kind 3", with(request(), {{"kind", 3}}), unknown_kind, unknown_kind},
        {"a Home variant", with(accepted(), {{"home_accepted", json::object()}}), extended, extended},
        {"acceptance", accepted(), "ok", "ok"},
        {"acceptance of 10.77.0.254",
         with(accepted(), {{"tunnel_ip", tunnel_v4(254)}, {"tunnel_ipv6", tunnel_v6(254)}}), "ok", "ok"},
        {"acceptance of 10.77.0.1", with(accepted(), {{"tunnel_ip", tunnel_v4(1)}, {"tunnel_ipv6", tunnel_v6(1)}}),
         "ok", invalid_pair},
        {"acceptance of 10.77.0.255",
         with(accepted(), {{"tunnel_ip", tunnel_v4(255)}, {"tunnel_ipv6", tunnel_v6(255)}}), "ok", invalid_pair},
        {"acceptance of 10.77.1.2", with(accepted(), {{"tunnel_ip", tunnel_v4(2) + 256}}), "ok", invalid_pair},
        {"mismatched IPv6 host", with(accepted(), {{"tunnel_ipv6", tunnel_v6(3)}}), "ok", invalid_pair},
        {"acceptance without IPv6", with(accepted(), {{"tunnel_ipv6", nullptr}}), "ok",
         kPrefix + "VPN host did not assign an IPv6 tunnel address"},
        {"acceptance with 15 IPv6 bytes", with(accepted(), {{"tunnel_ipv6", zeros(15)}}), "ok",
         kPrefix + "assigned IPv6 tunnel address is not 16 bytes"},
        {"answer with request fields", with(accepted(), {{"password", ""}}), "ok",
         kPrefix + "VPN admission response contains request fields"},
        {"answer without message", with(refused(), {{"message", nullptr}}), "ok",
         kPrefix + "VPN admission response is invalid"},
        {"answer with an empty message", with(refused(), {{"message", ""}}), "ok",
         kPrefix + "VPN admission response message is invalid"},
        {"answer with 513 bytes", with(refused(), {{"message", std::string(513, 'm')}}), "ok",
         kPrefix + "VPN admission response message is invalid"},
        {"refusal", refused(), "ok", "ok"},
        {"refusal with a tunnel address", with(refused(), {{"tunnel_ip", tunnel_v4(2)}}), "ok",
         kPrefix + "rejected VPN admission assigned tunnel addresses"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both functions read the same bytes, so a difference between the two columns comes from
        // the functions and not from the fixture.
        const Bytes payload = build(row.message);
        EXPECT_EQ(outcome(classify_vpn_control(payload)), row.classified);
        EXPECT_EQ(outcome(decode_vpn_control_message(payload)), row.decoded);
    }
}

TEST(VpnControl, DecodedValues) {
    auto request_message = decode_vpn_control_message(build(request()));
    ASSERT_TRUE(request_message);
    // The routes come out as one list, IPv4 before IPv6, although the message keeps them in two
    // fields.
    EXPECT_EQ(std::get<VpnConnectionRequest>(*request_message),
              (VpnConnectionRequest{"correct horse", {net("0.0.0.0/0"), net("::/0")}}));
    EXPECT_EQ(classify_vpn_control(build(request())), VpnControlClass::ConnectionRequest);

    auto acceptance = decode_vpn_control_message(build(accepted()));
    ASSERT_TRUE(acceptance);
    // The number and the 16 bytes come back as address values, which shows that the byte order is
    // right: 172818434 has to read as 10.77.0.2.
    EXPECT_EQ(std::get<VpnAdmissionAccepted>(*acceptance),
              (VpnAdmissionAccepted{ip("10.77.0.2"), ip("fd77:a4c1:5e29::2"), "Connected"}));
    // The classifier names an acceptance just an answer; telling it apart from a refusal takes the
    // decoder.
    EXPECT_EQ(classify_vpn_control(build(accepted())), VpnControlClass::Answer);
}

// flatc reads the refusal we encode (laid out as flatc lays out the same
// message), and so do we.
TEST(VpnControl, RefusalEncoding) {
    auto encoded = encode_vpn_admission_refusal("wrong password");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(flatc_decode(kSchema, *encoded), refused());
    // Stricter than the JSON comparison above: the encoder must also match flatc in field order,
    // padding and identifier, byte for byte.
    EXPECT_EQ(*encoded, build(refused()));
    auto decoded = decode_vpn_control_message(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<VpnAdmissionRefused>(*decoded).message, "wrong password");
    // 512 bytes is the longest message allowed. The loop below takes the lengths just outside the
    // range, 0 and 513.
    EXPECT_TRUE(encode_vpn_admission_refusal(std::string(512, 'm')));

    for (const std::string& text : {std::string(), std::string(513, 'm')}) {
        EXPECT_EQ(outcome(encode_vpn_admission_refusal(text)), kPrefix + "VPN admission response message is invalid");
    }
}

// flatc reads the acceptance we encode as the same message; addresses
// outside the tunnel-address rule are never encoded.
TEST(VpnControl, AcceptanceEncoding) {
    // The addresses match the accepted() fixture, so flatc's reading can be compared with it
    // directly.
    auto encoded = encode_vpn_admission_acceptance(ip("10.77.0.2"), ip("fd77:a4c1:5e29::2"), "Connected");
    ASSERT_TRUE(encoded) << outcome(encoded);
    EXPECT_EQ(flatc_decode(kSchema, *encoded), accepted());
    auto decoded = decode_vpn_control_message(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<VpnAdmissionAccepted>(*decoded),
              (VpnAdmissionAccepted{ip("10.77.0.2"), ip("fd77:a4c1:5e29::2"), "Connected"}));

    const std::string invalid = kPrefix + "VPN host assigned invalid tunnel addresses";
    const struct {
        const char* v4;
        const char* v6;
        std::string expected;
    } cases[] = {
        {"10.77.0.254", "fd77:a4c1:5e29::fe", "ok"}, {"10.77.1.2", "fd77:a4c1:5e29::2", invalid},
        {"10.77.0.1", "fd77:a4c1:5e29::1", invalid}, {"10.77.0.255", "fd77:a4c1:5e29::ff", invalid},
        {"10.77.0.3", "fd77:a4c1:5e29::2", invalid}, {"fd77:a4c1:5e29::2", "fd77:a4c1:5e29::2", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v4);
        EXPECT_EQ(outcome(encode_vpn_admission_acceptance(ip(c.v4), ip(c.v6), "Connected")), c.expected);
    }
    // The addresses are a valid pair, so the empty message is the only rule broken here.
    EXPECT_EQ(outcome(encode_vpn_admission_acceptance(ip("10.77.0.2"), ip("fd77:a4c1:5e29::2"), "")),
              kPrefix + "VPN admission response message is invalid");
}

TEST(VpnControl, SizeAndIdentifier) {
    // A request whose password pads it to exactly the limit verifies.
    Bytes at_limit;
    // Starts 64 bytes short to leave room for the table and the offsets, then lengthens the
    // password until the padded size is exactly the limit.
    for (std::size_t length = kMaxControlBytes - 64; at_limit.size() != kMaxControlBytes; ++length) {
        fb::FlatBufferBuilder builder;
        // The string has to exist before the table builder is created, since that starts the root
        // table and FlatBuffers does not allow a string to be built inside an open table.
        const auto password = builder.CreateString(std::string(length, 'p'));
        schema::VpnControlBuilder root(builder);
        root.add_password(password);
        builder.Finish(root.Finish(), "RLVC");
        at_limit.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        // Stops the test if padding carries the size past the limit; the loop waits for an exact
        // match and would otherwise not end.
        ASSERT_LE(at_limit.size(), kMaxControlBytes);
    }
    auto verified = verify_vpn_control(at_limit);
    ASSERT_TRUE(verified) << outcome(verified);
    // Success alone is not enough, because a payload that is no control message is also returned
    // as a value and not as an error.
    EXPECT_TRUE(std::holds_alternative<VerifiedVpnControl>(*verified));

    Bytes over = at_limit;
    // A single extra byte puts the payload over the limit, and the size error is expected even
    // though the message in front of it is intact.
    over.push_back(0);
    EXPECT_EQ(outcome(verify_vpn_control(over)), kPrefix + "VPN control message exceeds hard limit");

    Bytes other = build(refused());
    other[4] = 'X';
    // Seven bytes are too few to hold the identifier in bytes 4 to 7, and the other payload has
    // its first letter changed. Both must be answered with NotVpnControl as a normal result, by
    // the decoder and the classifier alike.
    for (const Bytes& payload : {Bytes(at_limit.begin(), at_limit.begin() + 7), other}) {
        auto answer = decode_vpn_control_message(payload);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::holds_alternative<NotVpnControl>(*answer));
        EXPECT_EQ(classify_vpn_control(payload), VpnControlClass::NotVpnControl);
    }

    Bytes truncated = build(refused());
    // Cutting the end leaves the identifier in place, so the payload still counts as a control
    // message and fails in the verifier. Only the start of the error is compared, since the rest
    // describes the place of the damage.
    truncated.erase(truncated.end() - 8, truncated.end());
    EXPECT_TRUE(outcome(verify_vpn_control(truncated)).starts_with(kPrefix + "malformed VPN control message: "));
}

// A request built with and without its password; with it, the password's
// offset is then pointed past the end of the buffer.
TEST(VpnControl, PasswordOffsetPastTheEndFailsVerification) {
    // Returns a copy of the bytes, which the test can then overwrite after the builder is gone.
    const auto build = [](bool with_password) {
        fb::FlatBufferBuilder builder;
        const auto password = with_password ? builder.CreateString("correct horse") : fb::Offset<fb::String>();
        schema::VpnControlBuilder root(builder);
        root.add_kind(0);
        if (with_password) root.add_password(password);
        builder.Finish(root.Finish(), kVpnControlIdentifier.data());
        return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    };
    const auto without = build(false);
    // A message without a password passes, so the field is optional and its absence cannot explain
    // the failure at the end.
    EXPECT_TRUE(verify_vpn_control_buffer(without).has_value());

    auto with_password = build(true);
    // The untouched buffer has to verify first; otherwise the last check could pass for a reason
    // other than the changed offset.
    ASSERT_TRUE(verify_vpn_control_buffer(with_password).has_value());
    // The first four bytes of the buffer hold the distance to the root table. The table in turn
    // starts with a signed distance that is subtracted to find its vtable.
    const auto* table = with_password.data() + fb::ReadScalar<fb::uoffset_t>(with_password.data());
    const auto* vtable = table - fb::ReadScalar<fb::soffset_t>(table);
    // The vtable entry gives the field's position within the table, and 0 there would mean the
    // password was not stored.
    const auto field = fb::ReadScalar<fb::voffset_t>(vtable + schema::VpnControl::VT_PASSWORD);
    ASSERT_NE(field, 0);
    const auto at = static_cast<std::size_t>(table - with_password.data()) + field;
    // An offset counts from its own position, so writing the buffer's size always lands past the
    // end: in a buffer of 60 bytes with the field at 24, it would point to 84.
    fb::WriteScalar<fb::uoffset_t>(with_password.data() + at, static_cast<fb::uoffset_t>(with_password.size()));
    EXPECT_FALSE(verify_vpn_control_buffer(with_password).has_value());
}

}  // namespace
