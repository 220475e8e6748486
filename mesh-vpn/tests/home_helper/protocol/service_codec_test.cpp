// The service's reader and reply encoder against flatc as an independent
// codec: flatc builds the request fixtures (hostile ones included) from JSON
// and decodes every reply we encode; korvane-host's own codec talks to the
// service's in both directions.
#include "mesh_vpn/home_helper/protocol/service_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/flatc_tool.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using namespace korvane::mesh_vpn::home_helper::protocol;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::test_support::fixture;
using korvane::test_support::flatc_decode;
using korvane::test_support::home_internet;
using korvane::test_support::home_only;
using korvane::test_support::ip;
using korvane::test_support::ips;
using korvane::test_support::json_bytes;
using korvane::test_support::kHelperSchema;
using korvane::test_support::kMalformed;
using korvane::test_support::kTooLarge;
using korvane::test_support::net;
using korvane::test_support::nets;
using korvane::test_support::outcome;
using korvane::test_support::with_payload_type;
using nlohmann::json;

using Bytes = std::vector<std::uint8_t>;

// Rows compare the whole debug text with outcome(), so these strings pin both the error category
// and the wording. An empty string in a row stands for a message that is accepted.
const std::string kVersion =
    R"(Protocol("Korvane VPN and its service use different protocol versions; reinstall Korvane VPN"))";
const std::string kGeneration = R"(Config("Home policy generation must be nonzero"))";
const std::string kNotUnicast = R"(Security("A Home relay exclusion must be a unicast underlay address"))";

json octets_of(const IpAddress& address) {
    if (address.is_v4()) return json_bytes(address.to_v4().to_bytes());
    return json_bytes(address.to_v6().to_bytes());
}

// The wire family is 1 for IPv4 and 2 for IPv6. Family and octet count agree in whatever this
// builds, so rows that need them to disagree write the object by hand.
json address(std::string_view text) {
    const IpAddress a = ip(text);
    return {{"family", a.is_v4() ? 1 : 2}, {"octets", octets_of(a)}};
}

json prefix(std::string_view text) {
    const IpNetwork n = net(text);
    return {
        {"family", n.address.is_v4() ? 1 : 2}, {"octets", octets_of(n.address)}, {"prefix_length", n.prefix_length}};
}

// FlatBuffers JSON writes a union as two fields, the name of the type and the table itself. The
// "type without table" row leaves out the second field and so cannot use this helper.
json request(std::string_view type, json payload) {
    return {{"payload_type", type}, {"payload", std::move(payload)}};
}

// The JSON of home_only(): a strict Home-only Activate that passes every check.
json activate_payload() {
    // Rows edit this by position and count. They rely on routes[1] being an IPv4 /32, on exactly
    // three routes (62 more make 65) and on two virtual DNS entries (one more makes three), so
    // changing those numbers changes what the rows test.
    return {{"policy_generation", 5},
            {"mode", 1},
            {"dns_kind", 1},
            {"routes", {prefix("192.168.1.0/24"), prefix("10.77.0.1/32"), prefix("fd77:a4c1:5e29::1/128")}},
            {"home_networks", json::array()},
            {"virtual_dns", {address("10.77.0.1"), address("fd77:a4c1:5e29::1")}},
            {"tunnel_ipv4", address("10.77.0.2")},
            {"tunnel_ipv6", address("fd77:a4c1:5e29::2")},
            {"relays", {address("203.0.113.5"), address("2001:db8::7")}},
            {"mtu", 1400}};
}

json relays(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"family", 1}, {"octets", {198, 51, 100 + i / 256, i % 256}}});
    return list;
}

// Every field of an activation, for comparing what went in with what came out.
std::string described(const HomeActivation& a) {
    // Flattening to text compares the routes by value rather than by their shared pointer, and a
    // failed comparison prints both activations in readable form. List order is part of the text,
    // so callers must bring relays into the reader's order first.
    std::string out = std::to_string(a.policy.policy_generation) + " mode " +
                      std::to_string(static_cast<int>(a.policy.mode)) + " dns " +
                      std::to_string(static_cast<int>(a.policy.dns_kind)) + " routes";
    // A null route list is printed like an empty one. The conditional yields a temporary vector,
    // which the range-for keeps alive until the loop ends.
    for (const auto& route : a.policy.routes ? *a.policy.routes : std::vector<IpNetwork>{})
        out += " " + route.address.to_string() + "/" + std::to_string(route.prefix_length);
    out += " home";
    for (const auto& network : a.policy.home_networks)
        out += " " + network.address.to_string() + "/" + std::to_string(network.prefix_length);
    out += " dns";
    for (const auto& endpoint : a.policy.virtual_dns_endpoints)
        out += " " + endpoint.to_string();
    out += " tunnel " + a.tunnel_ipv4.to_string() + " " + a.tunnel_ipv6.to_string() + " relays";
    for (const auto& relay : a.relays)
        out += " " + relay.to_string();
    return out + " mtu " + std::to_string(a.mtu);
}

// The pointer leads into the caller's result, so that result must be a named variable that
// outlives it. Null covers both a refused message and a request of another kind; the assertions
// print outcome() to tell them apart.
const HomeActivation* activation_of(const std::expected<HelperRequest, ServiceError>& read) {
    if (!read) return nullptr;
    const auto* activate = std::get_if<HelperRequest::Activate>(&read->kind);
    return activate ? &activate->activation : nullptr;
}

// Runs a table of single and paired faults through the reader, then checks the values that
// accepted messages turn into. Where a message has two faults with different errors, the expected
// error shows which check comes first.
TEST(ServiceCodec, RequestsFromFlatc) {
    using Change = std::function<void(json&)>;
    // The smallest valid message serves as the base for the framing rows, so an error there comes
    // from the framing and not from the content.
    const Bytes status = fixture(request("Status", json::object()));
    // A valid record with anything after it is not one record.
    Bytes padded = status;
    // The padding is zero bytes up to 32,768, one byte below the oversized row, so the trailing
    // bytes are at fault and not the length.
    padded.resize(32768);
    Bytes one_more = status;
    one_more.push_back(0x01);
    Bytes oversized = status;
    // One byte past the record limit. The reader reports this as malformed; the size-limit error
    // belongs to the encoder, as the end of the reply test shows.
    oversized.resize(32769);
    Bytes foreign = status;
    // A FlatBuffer starts with a 4-byte root offset, followed by the 4-byte file identifier. Index
    // 4 is therefore the first identifier character, and the rest of the message stays valid.
    foreign[4] = 'X';
    // Each call starts from a fresh payload, so a change made for one row cannot leak into
    // another.
    auto activate = [](Change change) {
        json payload = activate_payload();
        change(payload);
        return fixture(request("Activate", payload));
    };
    auto add_relays = [](json list) { return fixture(request("AddRelays", {{"relays", std::move(list)}})); };
    // Claims IPv4 but carries the 16 octets of an IPv6 address, so the octet count has to be
    // checked against the family.
    const json bad_v4 = {{"family", 1}, {"octets", json_bytes(ip("fd77:a4c1:5e29::2").to_v6().to_bytes())}};
    // The four octets are valid for IPv4, which leaves the unknown family number as the one fault.
    const json family_3 = {{"family", 3}, {"octets", {10, 77, 0, 2}}};

    const struct {
        std::string name;
        Bytes bytes;
        std::string error;
    } rows[] = {
        // Framing and payload types.
        {"7 bytes", Bytes(status.begin(), status.begin() + 7), kMalformed},
        {"Status padded to 32,768 bytes", padded, kMalformed},
        {"Status and one byte", one_more, kMalformed},
        {"Activate and 8 zero bytes",
         [&] {
             Bytes longer = activate([](json&) {});
             longer.insert(longer.end(), 8, 0);
             return longer;
         }(),
         kMalformed},
        {"32,769 bytes", oversized, kMalformed},
        {"foreign identifier", foreign, kMalformed},
        {"type 0", fixture(json::object()), kMalformed},
        {"type 6 Prepared", fixture(request("Prepared", json::object())), kMalformed},
        {"type 11 TunnelPacket", fixture(request("TunnelPacket", {{"packet", {0x45, 0, 0, 20}}})), kMalformed},
        {"type 12", with_payload_type(status, 12), kMalformed},
        {"type without table", fixture({{"payload_type", "Release"}}), kMalformed},
        {"Release", fixture(request("Release", json::object())), ""},
        {"Status", status, ""},
        // Versions.
        {"version 1", fixture(request("Prepare", {{"version", 1}})), ""},
        {"version absent", fixture(request("Prepare", json::object())), kVersion},
        {"version 0", fixture(request("Prepare", {{"version", 0}})), kVersion},
        {"version 2", fixture(request("Prepare", {{"version", 2}})), kVersion},
        // Activate, checked in order.
        {"Activate", activate([](json&) {}), ""},
        {"three virtual DNS entries", activate([](json& p) { p["virtual_dns"].push_back(address("10.77.0.1")); }),
         kMalformed},
        {"generation 0", activate([](json& p) { p["policy_generation"] = 0; }), kGeneration},
        {"generation 0 beats mode 3", activate([](json& p) {
             // Mode 3 alone is malformed, as a later row shows. Getting the generation error here
             // proves that the generation is checked before the mode.
             p["policy_generation"] = 0;
             p["mode"] = 3;
         }),
         kGeneration},
        {"tunnel address beats generation 0", activate([&](json& p) {
             // An IPv6 address in the IPv4 tunnel field is refused as malformed before the zero
             // generation is looked at. Addresses are thus decoded ahead of the policy values.
             p["policy_generation"] = 0;
             p["tunnel_ipv4"] = address("fd77:a4c1:5e29::2");
         }),
         kMalformed},
        {"three virtual DNS entries beat a bad tunnel", activate([&](json& p) {
             p["virtual_dns"].push_back(address("10.77.0.1"));
             p["tunnel_ipv6"] = address("10.77.0.2");
         }),
         kMalformed},
        {"mode 0", activate([](json& p) { p["mode"] = 0; }), kMalformed},
        {"mode 3", activate([](json& p) { p["mode"] = 3; }), kMalformed},
        {"DNS kind 0", activate([](json& p) { p["dns_kind"] = 0; }), kMalformed},
        {"DNS kind 4", activate([](json& p) { p["dns_kind"] = 4; }), kMalformed},
        {"host bits", activate([](json& p) { p["routes"][0] = prefix("10.0.0.1/24"); }), kMalformed},
        {"no host bits", activate([](json& p) { p["routes"][0] = prefix("10.0.0.0/24"); }), ""},
        {"repeated prefix", activate([](json& p) { p["routes"].push_back(prefix("192.168.1.0/24")); }), kMalformed},
        {"/33", activate([](json& p) {
             // One bit more than an IPv4 address has. The raw fields bypass the text parser, so
             // the impossible length reaches the service's reader.
             p["routes"][1] = {{"family", 1}, {"octets", {10, 77, 0, 1}}, {"prefix_length", 33}};
         }),
         kMalformed},
        {"/129 home network", activate([](json& p) {
             // One bit more than an IPv6 address has, placed in home_networks to show that this
             // list gets the length check as well as the routes.
             p["home_networks"] = {{{"family", 2}, {"octets", octets_of(ip("fd00::"))}, {"prefix_length", 129}}};
         }),
         kMalformed},
        {"65 routes", activate([](json& p) {
             for (int i = 0; i < 62; ++i)
                 p["routes"].push_back({{"family", 1}, {"octets", {172, 16, i, 0}}, {"prefix_length", 24}});
         }),
         kMalformed},
        {"family 1 with 16 octets", activate([&](json& p) { p["tunnel_ipv4"] = bad_v4; }), kMalformed},
        {"family 3", activate([&](json& p) { p["tunnel_ipv4"] = family_3; }), kMalformed},
        {"family 3 virtual DNS", activate([&](json& p) { p["virtual_dns"][0] = family_3; }), kMalformed},
        {"relay of family 1 with 16 octets", activate([&](json& p) { p["relays"].push_back(bad_v4); }), kMalformed},
        {"loopback relay", activate([](json& p) { p["relays"].push_back(address("127.0.0.1")); }), kNotUnicast},
        {"relay in the tunnel's /24", activate([](json& p) { p["relays"].push_back(address("10.77.0.9")); }),
         kNotUnicast},
        {"relay beside the tunnel's /24", activate([](json& p) { p["relays"].push_back(address("10.77.1.9")); }), ""},
        {"policy refused by the shared checks", activate([](json& p) { p["dns_kind"] = 3; }),
         R"(Protocol("Home mode and DNS policy are inconsistent"))"},
        {"MTU absent", activate([](json& p) { p.erase("mtu"); }),
         R"(Protocol("Home tunnel MTU is outside its permitted range"))"},
        {"MTU 1500", activate([](json& p) { p["mtu"] = 1500; }), ""},
        // Relay counts.
        {"128 relays", add_relays(relays(128)), ""},
        {"129 relays", add_relays(relays(129)), kMalformed},
        {"129 relays in Activate", activate([](json& p) { p["relays"] = relays(129); }), kMalformed},
        {"bad relay in AddRelays", add_relays({address("198.51.100.1"), family_3}), kMalformed},
        {"multicast relay in AddRelays", add_relays({address("ff02::1")}), kNotUnicast},
    };
    // The checks here do not stop the loop, so one wrong row does not hide the results of the rows
    // after it.
    for (const auto& row : rows) {
        const auto read = read_helper_message(row.bytes);
        EXPECT_EQ(outcome(read), row.error) << row.name;
    }

    // What the fields become.
    const auto read = read_helper_message(activate([](json& p) {
        p["routes"][0] = prefix("10.0.0.0/24");
        p["relays"] = {address("192.0.2.9"), address("2001:db8::1"), address("192.0.2.1"), address("192.0.2.9")};
    }));
    HomeActivation expected = home_only();
    expected.policy.routes =
        std::make_shared<const std::vector<IpNetwork>>(nets({"10.0.0.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    expected.relays = ips({"192.0.2.1", "192.0.2.9", "2001:db8::1"});
    // This has to be a fatal check because the next line dereferences the pointer.
    ASSERT_NE(activation_of(read), nullptr) << outcome(read);
    EXPECT_EQ(described(*activation_of(read)), described(expected));

    // A missing prefix length is length 0: the default routes of Home internet.
    json internet = activate_payload();
    // Mode and DNS kind have to change together. DNS kind 3 with the base payload's mode 1 is
    // refused as inconsistent, while with mode 2 it is accepted.
    internet["mode"] = 2;
    internet["dns_kind"] = 3;
    // FlatBuffers reads an absent scalar as its default, here 0. The all-zero addresses have no
    // host bits even at length 0, so the prefixes pass that check.
    internet["routes"] = {{{"family", 1}, {"octets", {0, 0, 0, 0}}}, {{"family", 2}, {"octets", octets_of(ip("::"))}}};
    internet["home_networks"] = {prefix("192.168.1.0/24")};
    const auto internet_read = read_helper_message(fixture(request("Activate", internet)));
    ASSERT_NE(activation_of(internet_read), nullptr) << outcome(internet_read);
    EXPECT_EQ(*activation_of(internet_read)->policy.routes, nets({"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(activation_of(internet_read)->policy.mode, HomePolicyMode::HomeInternet);
    EXPECT_EQ(activation_of(internet_read)->policy.dns_kind, HomeDnsKind::HomeWithFallback);

    // The same four relays as in the Activate case show that AddRelays sorts and merges its list
    // in the same way.
    const auto added = read_helper_message(
        add_relays({address("192.0.2.9"), address("2001:db8::1"), address("192.0.2.1"), address("192.0.2.9")}));
    ASSERT_TRUE(added) << outcome(added);
    EXPECT_EQ(std::get<HelperRequest::AddRelays>(added->kind).relays, ips({"192.0.2.1", "192.0.2.9", "2001:db8::1"}));
}

// Each reply is encoded once and then decoded twice, by flatc and by the client's decoder. An
// error shared by the two in-house codecs would still show up against flatc.
TEST(ServiceCodec, FlatcDecodesEveryReplyWeEncode) {
    using R = HelperReply;
    const struct {
        std::string name;
        HelperReply reply;
        // This is the JSON flatc prints, which leaves out fields that hold their default. An
        // interface index of 0 therefore has no interface_index entry.
        json expected;
        // False marks a reply that encodes well and that flatc can decode, but that the client's
        // decoder must refuse as malformed.
        bool client_reads = true;
    } fixed[] = {
        {"Prepared", {R::Prepared{}}, request("Prepared", json::object())},
        {"Activated",
         {R::Activated{7, "korvane0", std::nullopt}},
         request("Activated", {{"interface_index", 7}, {"interface_name", "korvane0"}})},
        {"Activated with index 0 and a data channel",
         {R::Activated{0, "korvane0", "dc"}},
         request("Activated", {{"interface_name", "korvane0"}, {"data_channel", "dc"}}),
         false},
        {"Acknowledged", {R::Acknowledged{}}, request("Acknowledged", json::object())},
        {"StatusReport 0",
         {R::StatusReport{HelperServiceState::NoHomeConnection}},
         request("StatusReport", {{"state", 1}})},
        {"StatusReport 1",
         {R::StatusReport{HelperServiceState::OwnHomeConnection}},
         request("StatusReport", {{"state", 2}})},
        {"StatusReport 2",
         {R::StatusReport{HelperServiceState::OtherAccountHomeConnection}},
         request("StatusReport", {{"state", 3}})},
    };
    std::vector<std::tuple<std::string, HelperReply, json, bool>> rows;
    for (const auto& row : fixed)
        rows.emplace_back(row.name, row.reply, row.expected, row.client_reads);
    // Wire numbers start at 1 and the count itself is included. The dereference requires each
    // number in that range to map to a failure kind, so raising the count without extending the
    // mapping breaks this loop.
    for (std::uint8_t wire = 1; wire <= kHelperFailureKindCount; ++wire) {
        const auto kind = *failure_kind_from_wire(wire);
        rows.emplace_back(std::string(debug_form(kind)), HelperReply{R::Failed{new_helper_failure(kind, "why")}},
                          request("Failed", {{"kind", wire}, {"message", "why"}}), true);
    }
    for (const auto& [name, reply, expected, client_reads] : rows) {
        SCOPED_TRACE(name);
        const auto encoded = encode_helper_reply(reply);
        ASSERT_TRUE(encoded) << outcome(encoded);
        const Bytes bytes(encoded->bytes().begin(), encoded->bytes().end());
        // The file identifier sits in bytes 4 to 7, after the root offset. JSON output does not
        // show it, so it is checked on the raw bytes.
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "RLHH");
        EXPECT_EQ(flatc_decode(kHelperSchema, bytes), expected);
        // korvane-host's decoder reads what the service sends.
        const auto decoded = decode_helper_reply(bytes);
        // The encoder does not judge the reply with index 0 and a data channel; refusing it is up
        // to the reading side.
        if (client_reads) {
            ASSERT_TRUE(decoded) << outcome(decoded);
            EXPECT_EQ(*decoded, reply);
        } else {
            EXPECT_EQ(outcome(decoded), kMalformed);
        }
    }

    // Only an oversized text can push a reply past the record limit.
    EXPECT_EQ(outcome(encode_helper_reply(HelperReply{R::Activated{7, std::string(32768, 'n'), std::nullopt}})),
              kTooLarge);
    // A name of 32,000 bytes leaves 768 bytes for the table and framing and fits. The 32,768-byte
    // name above fills the whole limit by itself, so any framing takes it over.
    EXPECT_TRUE(encode_helper_reply(HelperReply{R::Activated{7, std::string(32000, 'n'), std::nullopt}}));
}

// Sends requests from the client's encoder straight into the service's reader, without flatc, and
// compares what arrives with what was sent.
TEST(ServiceCodec, TheServiceReadsWhatKorvaneHostSends) {
    HomeActivation unsorted = home_only();
    unsorted.relays = ips({"2001:db8::7", "203.0.113.5", "198.51.100.1"});
    for (const auto& activation : {home_only(), home_internet(), unsorted}) {
        const auto encoded = encode_helper_request(HelperRequest{HelperRequest::Activate{activation}});
        ASSERT_TRUE(encoded) << outcome(encoded);
        const auto read = read_helper_message(encoded->bytes());
        ASSERT_NE(activation_of(read), nullptr) << outcome(read);
        HomeActivation sorted = activation;
        // The reader returns relays in ascending order, so the expected copy is sorted before the
        // comparison. Sorting is enough as long as the activations hold no repeated relay, because
        // the reader also merges repeats.
        std::sort(sorted.relays.begin(), sorted.relays.end());
        EXPECT_EQ(described(*activation_of(read)), described(sorted));
    }
    const HelperRequest::Kind plain[] = {HelperRequest::Prepare{}, HelperRequest::Release{}, HelperRequest::Status{},
                                         HelperRequest::AddRelays{ips({"198.51.100.1", "2001:db8::1"})}};
    for (const auto& kind : plain) {
        const auto encoded = encode_helper_request(HelperRequest{kind});
        ASSERT_TRUE(encoded) << outcome(encoded);
        const auto read = read_helper_message(encoded->bytes());
        ASSERT_TRUE(read) << outcome(read);
        // Comparing the variant index shows that the request came back as the same kind, which is
        // all there is to compare for requests without data.
        EXPECT_EQ(read->kind.index(), kind.index());
        if (const auto* add = std::get_if<HelperRequest::AddRelays>(&read->kind)) {
            // These relays were already in ascending order when sent, so the list can be compared
            // without sorting.
            EXPECT_EQ(add->relays, ips({"198.51.100.1", "2001:db8::1"}));
        }
    }
}

}  // namespace
