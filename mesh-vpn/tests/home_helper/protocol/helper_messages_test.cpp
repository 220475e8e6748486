// The helper protocol's messages against flatc as an independent codec:
// flatc reads every request we encode, and builds the reply fixtures our
// decoder reads (malformed buffers flatc will not write are built or patched
// by hand). Plus the Activate checks and the framing limits.
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"
#include "support/flatc_tool.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using namespace korvane::mesh_vpn::home_helper::protocol;
using korvane::test_support::fixture;
using korvane::test_support::flatc_decode;
using korvane::test_support::home_internet;
using korvane::test_support::home_only;
using korvane::test_support::ip;
using korvane::test_support::ips;
using korvane::test_support::kHelperSchema;
using korvane::test_support::kMalformed;
using korvane::test_support::kTooLarge;
using korvane::test_support::net;
using korvane::test_support::nets;
using korvane::test_support::outcome;
using korvane::test_support::with_payload_type;
using nlohmann::json;
namespace fb = flatbuffers;

using Bytes = std::vector<std::uint8_t>;

// Encodes a request that is expected to be valid. A refusal is recorded as a test failure with its
// outcome, and the empty result lets the caller go on without dereferencing a missing value. The
// bytes are copied out because the encoded message is local to this function.
Bytes encode(HelperRequest::Kind kind) {
    auto encoded = encode_helper_request(HelperRequest{std::move(kind)});
    EXPECT_TRUE(encoded) << outcome(encoded);
    if (!encoded) return {};
    return {encoded->bytes().begin(), encoded->bytes().end()};
}

// The JSON form of an address table as flatc prints it: family 1 goes with 4 octets and family 2
// with 16.
json address(std::uint8_t family, std::initializer_list<int> octets) {
    return {{"family", family}, {"octets", octets}};
}

TEST(HelperMessages, FlatcReadsEveryRequestWeEncode) {
    const json v4_dns = address(1, {10, 77, 0, 1});
    const json v6_dns = address(2, {0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const json home_net = {{"family", 1}, {"octets", {192, 168, 1, 0}}, {"prefix_length", 24}};
    // The default routes of the Home internet row carry no prefix_length, because FlatBuffers
    // leaves out a scalar equal to its default, here 0. Empty lists are different: home_networks
    // and relays are written and appear as empty arrays. The generation 0x1'0000'0001 needs more
    // than 32 bits, so a narrowed field would show up as 1.
    const struct {
        std::string name;
        HelperRequest::Kind request;
        json expected;
    } rows[] = {
        {"Prepare", HelperRequest::Prepare{}, {{"payload_type", "Prepare"}, {"payload", {{"version", 1}}}}},
        {"Activate Home-only",
         HelperRequest::Activate{home_only()},
         {{"payload_type", "Activate"},
          {"payload",
           {{"policy_generation", 5},
            {"mode", 1},
            {"dns_kind", 1},
            {"routes",
             {home_net,
              {{"family", 1}, {"octets", {10, 77, 0, 1}}, {"prefix_length", 32}},
              {{"family", 2}, {"octets", v6_dns["octets"]}, {"prefix_length", 128}}}},
            {"home_networks", json::array()},
            {"virtual_dns", {v4_dns, v6_dns}},
            {"tunnel_ipv4", address(1, {10, 77, 0, 2})},
            {"tunnel_ipv6", address(2, {0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
            {"relays",
             {address(1, {203, 0, 113, 5}), address(2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})}},
            {"mtu", 1400}}}}},
        {"Activate Home internet",
         HelperRequest::Activate{home_internet()},
         {{"payload_type", "Activate"},
          {"payload",
           {{"policy_generation", 0x1'0000'0001},
            {"mode", 2},
            {"dns_kind", 3},
            {"routes",
             {{{"family", 1}, {"octets", {0, 0, 0, 0}}},
              {{"family", 2}, {"octets", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}}},
            {"home_networks", {home_net}},
            {"virtual_dns", {v4_dns, v6_dns}},
            {"tunnel_ipv4", address(1, {10, 77, 0, 200})},
            {"tunnel_ipv6", address(2, {0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc8})},
            {"relays", json::array()},
            {"mtu", 1280}}}}},
        {"AddRelays",
         HelperRequest::AddRelays{ips({"198.51.100.1", "2001:db8::1"})},
         {{"payload_type", "AddRelays"},
          {"payload",
           {{"relays",
             {address(1, {198, 51, 100, 1}),
              address(2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}}}}}},
        {"Release", HelperRequest::Release{}, {{"payload_type", "Release"}, {"payload", json::object()}}},
        {"Status", HelperRequest::Status{}, {{"payload_type", "Status"}, {"payload", json::object()}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = encode(row.request);
        // The first 8 bytes are the root offset and the identifier. The size must be asserted
        // before they are read, and a request that failed to encode, which is empty here, stops at
        // this point.
        ASSERT_GE(bytes.size(), 8u);
        // The identifier at bytes 4..7, no size prefix, and our own verifier
        // (the service's reader) accepts it.
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "RLHH");
        EXPECT_TRUE(verify_helper_envelope(bytes));
        EXPECT_EQ(flatc_decode(kHelperSchema, bytes), row.expected);
    }
}

TEST(HelperMessages, RequestsOverTheSizeLimitAreRefusedUnbuilt) {
    // The octets of 2,000 IPv6 addresses alone take 32,000 bytes, before the length, table and
    // offsets that each relay adds. The refusal is the size error and not the relay count error
    // that Activate gives from 129 relays.
    std::vector<IpAddress> relays;
    for (int i = 0; i < 2000; ++i) {
        asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
        // The index is spread over the last two bytes so that all addresses differ: 1999 becomes
        // 0x07 and 0xCF. One byte would repeat after 256 relays.
        b[14] = static_cast<std::uint8_t>(i >> 8);
        b[15] = static_cast<std::uint8_t>(i);
        relays.push_back(asio::ip::address_v6(b));
    }
    EXPECT_EQ(outcome(encode_helper_request(HelperRequest{HelperRequest::AddRelays{relays}})), kTooLarge);
}

// An envelope whose payload is a table with only the given u8 field, built
// without the generated builders' required-field checks.
Bytes hand_built(std::optional<schema::Payload> tag, bool with_payload, fb::voffset_t field, std::uint8_t value) {
    fb::FlatBufferBuilder builder;
    fb::Offset<void> payload;
    if (with_payload) {
        // The payload table has to be finished before the envelope's table is started, because a
        // FlatBufferBuilder cannot build one table inside another.
        const auto start = builder.StartTable();
        // The last argument is the default, and a value equal to it is left out of the buffer.
        // Callers therefore have to pass something other than 0 for the field to exist.
        builder.AddElement<std::uint8_t>(field, value, 0);
        payload = fb::Offset<void>(builder.EndTable(start));
    }
    const auto start = builder.StartTable();
    if (with_payload) builder.AddOffset(schema::HelperEnvelope::VT_PAYLOAD, payload);
    if (tag) builder.AddElement<std::uint8_t>(schema::HelperEnvelope::VT_PAYLOAD_TYPE, static_cast<std::uint8_t>(*tag));
    builder.Finish(fb::Offset<schema::HelperEnvelope>(builder.EndTable(start)), "RLHH");
    // Copied into a vector because the builder frees its buffer when the function returns.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

json reply(std::string_view type, json payload) {
    return {{"payload_type", type}, {"payload", std::move(payload)}};
}

TEST(HelperMessages, RepliesFromFlatcDecode) {
    std::string euros;
    for (int i = 0; i < 500; ++i)
        euros += "\xE2\x82\xAC";
    const std::string name_1024(1024, 'n');
    using R = HelperReply;
    // The rows sit on the edges of what the decoder accepts: the largest 32-bit interface index, a
    // name of exactly 1,024 bytes, and the first and last failure kinds, 1 and 12. Failure
    // messages go through the same normalisation as new_helper_failure, so an empty one becomes
    // the kind's default text and a long one is cut, not refused.
    const struct {
        json message;
        HelperReply expected;
    } rows[] = {
        {reply("Prepared", json::object()), {R::Prepared{}}},
        {reply("Activated", {{"interface_index", 7}, {"interface_name", "korvane0"}}),
         {R::Activated{7, "korvane0", std::nullopt}}},
        {reply("Activated", {{"interface_index", 4294967295u}, {"interface_name", name_1024}, {"data_channel", "dc"}}),
         {R::Activated{4294967295u, name_1024, "dc"}}},
        // A data channel out of its range is dropped, not refused.
        {reply("Activated",
               {{"interface_index", 7}, {"interface_name", "k"}, {"data_channel", std::string(2000, 'd')}}),
         {R::Activated{7, "k", std::nullopt}}},
        {reply("Activated", {{"interface_index", 7}, {"interface_name", "k"}, {"data_channel", ""}}),
         {R::Activated{7, "k", std::nullopt}}},
        {reply("Acknowledged", json::object()), {R::Acknowledged{}}},
        {reply("Failed", {{"kind", 12}, {"message", ""}}),
         {R::Failed{new_helper_failure(HelperFailureKind::DnsSettingsUnavailable,
                                       "Home DNS settings are unavailable on this system")}}},
        {reply("Failed", {{"kind", 1}, {"message", "bad"}}),
         {R::Failed{new_helper_failure(HelperFailureKind::InvalidRequest, "bad")}}},
        {reply("Failed", {{"kind", 9}, {"message", euros}}),
         {R::Failed{new_helper_failure(HelperFailureKind::Route, euros.substr(0, 1023))}}},
        {reply("StatusReport", {{"state", 1}}), {R::StatusReport{HelperServiceState::NoHomeConnection}}},
        {reply("StatusReport", {{"state", 2}}), {R::StatusReport{HelperServiceState::OwnHomeConnection}}},
        {reply("StatusReport", {{"state", 3}}), {R::StatusReport{HelperServiceState::OtherAccountHomeConnection}}},
    };
    for (const auto& row : rows) {
        // The dump is cut to 120 characters, since some messages hold strings of more than a
        // thousand bytes.
        SCOPED_TRACE(row.message.dump().substr(0, 120));
        const auto decoded = decode_helper_reply(fixture(row.message));
        ASSERT_TRUE(decoded) << outcome(decoded);
        EXPECT_EQ(*decoded, row.expected);
    }
    // The loop above has already decoded this same reply, and its assertion would have ended the
    // test on a refusal, so the result can be dereferenced here. The length is 341 characters of 3
    // bytes, the last whole one below 1,024.
    const auto cut = decode_helper_reply(fixture(reply("Failed", {{"kind", 9}, {"message", euros}})));
    EXPECT_EQ(std::get<R::Failed>(cut->kind).failure.message().size(), 1023u);
}

TEST(HelperMessages, MalformedRecordsAreRefused) {
    // A valid record from which the variants below are made with one change each, so that a
    // refusal can be put down to that change.
    const Bytes status = fixture(reply("StatusReport", {{"state", 1}}));
    Bytes foreign = status;
    // Byte 7 is the last of the four identifier bytes at 4 to 7; the rest of the buffer stays well
    // formed.
    foreign[7] = 'X';
    Bytes oversized = status;
    // One byte above 32,768, the size that the padded variant below has.
    oversized.resize(32769);
    // A record is one message: nothing may follow it, zeros neither.
    Bytes padded = status;
    padded.resize(32768);
    Bytes one_more = status;
    one_more.push_back(0x01);

    using P = schema::Payload;
    // An absent scalar reads as its default, so a missing index or kind looks to the reader like
    // 0, and both forms are refused alike. Kind 13 and state 4 lie one past the last known values.
    // The encoded requests are well-formed envelopes that are refused only because they are not
    // replies. The two hand-built rows cover a missing message and a payload without its tag.
    const struct {
        std::string name;
        Bytes bytes;
    } rows[] = {
        {"7 bytes", Bytes(status.begin(), status.begin() + 7)},
        {"32,769 bytes", oversized},
        {"padded to 32,768 bytes", padded},
        {"one byte more", one_more},
        {"foreign identifier", foreign},
        {"Activated without index", fixture(reply("Activated", {{"interface_name", "k"}}))},
        {"Activated with index 0", fixture(reply("Activated", {{"interface_index", 0}, {"interface_name", "k"}}))},
        {"Activated with an empty name", fixture(reply("Activated", {{"interface_index", 7}, {"interface_name", ""}}))},
        {"Activated with a 1,025-byte name",
         fixture(reply("Activated", {{"interface_index", 7}, {"interface_name", std::string(1025, 'n')}}))},
        {"Failed without kind", fixture(reply("Failed", {{"message", "m"}}))},
        {"Failed with kind 0", fixture(reply("Failed", {{"kind", 0}, {"message", "m"}}))},
        {"Failed with kind 13", fixture(reply("Failed", {{"kind", 13}, {"message", "m"}}))},
        {"Failed without message", hand_built(P::Failed, true, schema::Failed::VT_KIND, 9)},
        {"StatusReport with state 0", fixture(reply("StatusReport", {{"state", 0}}))},
        {"StatusReport with state 4", fixture(reply("StatusReport", {{"state", 4}}))},
        {"TunnelPacket", fixture(reply("TunnelPacket", {{"packet", {0x45, 0, 0, 20}}}))},
        {"Prepare", encode(HelperRequest::Prepare{})},
        {"Activate", encode(HelperRequest::Activate{home_only()})},
        {"AddRelays", encode(HelperRequest::AddRelays{ips({"198.51.100.1"})})},
        {"Release", encode(HelperRequest::Release{})},
        {"Status", encode(HelperRequest::Status{})},
        {"unknown tag 12", with_payload_type(status, 12)},
        {"empty envelope", fixture(json::object())},
        {"tag without payload", fixture({{"payload_type", "Prepared"}})},
        {"payload without tag", hand_built(std::nullopt, true, schema::StatusReport::VT_STATE, 1)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome(decode_helper_reply(row.bytes)), kMalformed) << row.name;

    // The empty envelope passes verification; only the reader refuses it.
    EXPECT_TRUE(verify_helper_envelope(fixture(json::object())));
    // By contrast, a tag that promises a payload which is not there already fails in the verifier,
    // before any reader looks at it.
    EXPECT_EQ(outcome(verify_helper_envelope(fixture({{"payload_type", "Prepared"}}))), kMalformed);
}

TEST(HelperMessages, VerificationStopsAt272Tables) {
    // The envelope, AddRelays and one table per relay.
    auto relays = [](int count) {
        // With 270 relays the count is 1 + 1 + 270 = 272 tables, the most that pass; one more
        // relay makes 273. The encoder itself accepts both requests, so the refusal comes from the
        // verifier alone.
        std::vector<IpAddress> out;
        for (int i = 0; i < count; ++i)
            out.push_back(asio::ip::address_v4(0xC6336400u + static_cast<std::uint32_t>(i)));
        return HelperRequest::AddRelays{out};
    };
    EXPECT_TRUE(verify_helper_envelope(encode(relays(270))));
    EXPECT_EQ(outcome(verify_helper_envelope(encode(relays(271)))), kMalformed);
}

TEST(HelperMessages, ActivateChecksInOrder) {
    // The three errors that several rows or loops share; an empty string in the table stands for
    // success.
    const std::string tunnel = R"(Protocol("Home tunnel addresses are invalid"))";
    const std::string mtu = R"(Protocol("Home tunnel MTU is outside its permitted range"))";
    const std::string unicast = R"(Security("A Home relay exclusion must be a unicast underlay address"))";
    auto relays = [](std::size_t count) {
        std::vector<IpAddress> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(asio::ip::address_v4(0xCB007100u + static_cast<std::uint32_t>(i)));
        return out;
    };
    // Each row changes an activation that is valid to begin with. Rows that break two rules at
    // once pin the order of the checks: route policy, tunnel addresses, MTU, then the number of
    // relays. Reordering the checks would change which error is reported for them.
    const struct {
        std::string name;
        std::function<void(HomeActivation&)> change;
        std::string error;
    } rows[] = {
        {"valid", [](HomeActivation&) {}, ""},
        {"route policy first",
         [](HomeActivation& a) {
             // The route list is const behind a shared pointer, so the row swaps in a new list
             // instead of editing one that other copies may share.
             a.policy.routes = std::make_shared<const std::vector<IpNetwork>>(nets({"0.0.0.0/0"}));
             // This address would be refused on its own; the route error expected here shows that
             // the policy is checked before it.
             a.tunnel_ipv4 = ip("10.77.0.1");
         },
         R"(Protocol("Home-only policy cannot contain a default route"))"},
        {"10.77.0.200 with ::c8",
         [](HomeActivation& a) {
             a.tunnel_ipv4 = ip("10.77.0.200");
             a.tunnel_ipv6 = ip("fd77:a4c1:5e29::c8");
         },
         ""},
        {"10.77.0.254 with ::fe",
         [](HomeActivation& a) {
             // 254 is 0xfe, the highest host number accepted in these rows.
             a.tunnel_ipv4 = ip("10.77.0.254");
             a.tunnel_ipv6 = ip("fd77:a4c1:5e29::fe");
         },
         ""},
        {"10.77.0.1", [](HomeActivation& a) { a.tunnel_ipv4 = ip("10.77.0.1"); }, tunnel},
        {"10.77.0.255", [](HomeActivation& a) { a.tunnel_ipv4 = ip("10.77.0.255"); }, tunnel},
        {"10.77.0.0", [](HomeActivation& a) { a.tunnel_ipv4 = ip("10.77.0.0"); }, tunnel},
        {"10.77.1.2", [](HomeActivation& a) { a.tunnel_ipv4 = ip("10.77.1.2"); }, tunnel},
        {"10.77.0.2 with ::3", [](HomeActivation& a) { a.tunnel_ipv6 = ip("fd77:a4c1:5e29::3"); }, tunnel},
        {"10.77.0.2 with a foreign ::2", [](HomeActivation& a) { a.tunnel_ipv6 = ip("fd77:a4c1:5e2a::2"); }, tunnel},
        {"families swapped", [](HomeActivation& a) { std::swap(a.tunnel_ipv4, a.tunnel_ipv6); }, tunnel},
        {"tunnel before MTU",
         [](HomeActivation& a) {
             // Both the address and the MTU are wrong, and the tunnel error wins.
             a.tunnel_ipv4 = ip("10.77.0.1");
             a.mtu = 1;
         },
         tunnel},
        {"MTU 1279", [](HomeActivation& a) { a.mtu = 1279; }, mtu},
        {"MTU 1280", [](HomeActivation& a) { a.mtu = 1280; }, ""},
        {"MTU 1500", [](HomeActivation& a) { a.mtu = 1500; }, ""},
        {"MTU 1501", [&](HomeActivation& a) { a.mtu = 1501; }, mtu},
        {"128 relays", [&](HomeActivation& a) { a.relays = relays(128); }, ""},
        {"129 relays", [&](HomeActivation& a) { a.relays = relays(129); },
         R"(Protocol("Home relay exclusions exceed their limit"))"},
        {"MTU before relays",
         [&](HomeActivation& a) {
             // 129 relays are one too many and an MTU of 0 is too small; the MTU is reported
             // because it is checked first.
             a.relays = relays(129);
             a.mtu = 0;
         },
         mtu},
    };
    for (const auto& row : rows) {
        // A fresh activation for each row keeps one row's change from reaching the next.
        HomeActivation activation = home_only();
        row.change(activation);
        EXPECT_EQ(outcome(validate_activate_request(activation)), row.error) << row.name;
        // The encoder runs the same checks and builds nothing on failure.
        EXPECT_EQ(outcome(encode_helper_request(HelperRequest{HelperRequest::Activate{activation}})), row.error)
            << row.name;
    }

    // Loopback, multicast, unspecified and broadcast addresses, and addresses inside the tunnel's
    // own networks, which cannot be the underlay address of a relay.
    for (auto relay : {"127.0.0.1", "127.1.2.3", "239.1.1.1", "224.0.0.251", "0.0.0.0", "255.255.255.255", "10.77.0.5",
                       "::", "::1", "ff02::1", "fd77:a4c1:5e29::9"}) {
        // The bad address comes second, behind a valid one, so a check that looked only at the
        // first entry would let it through.
        EXPECT_EQ(outcome(validate_relay_exclusions(ips({"198.51.100.1", relay}))), unicast) << relay;
    }
    // Only the tunnel's own /24 and /64 are excluded.
    for (auto relay : {"10.77.1.5", "10.0.0.1", "192.168.1.1", "fd77:a4c1:5e2a::9", "2001:db8::1"})
        EXPECT_EQ(outcome(validate_relay_exclusions(ips({relay}))), "") << relay;
}

}  // namespace
