// The gateway's upstream DNS servers: the list from overrides or from a
// resolver configuration (read from a test's own file, completed by test
// resolvers rather than the build's public ones), the server rule, the
// expansion of flows to the virtual DNS endpoint, the endpoint test, the
// empty AAAA answer, and the IPv6 egress probe in namespaces the test makes.
#include "mesh_vpn/gateway/dns_upstreams.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/logging/test_sink.hpp"
#include "support/dns_messages.hpp"
#include "support/private_network.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::gateway;
using korvane::mesh_vpn::errors::to_string;
using korvane::platform::logging::TestSink;
namespace records = korvane::platform::records;
namespace dns = korvane::test_support::dns;

// The parse result is unwrapped without a check, so pass only well-formed literals. The egress
// probe test brings in a different function with the same name, which hides this one there.
IpAddress ip(std::string_view text) {
    return records::parse_ip_address(text).value();
}

// Keeps order and repeats. Both matter, since the lists are compared element by element and one
// test passes the same override twice.
std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    std::vector<IpAddress> out;
    for (const auto text : texts)
        out.push_back(ip(text));
    return out;
}

const PublicResolvers kTestResolvers{asio::ip::make_address_v4("192.0.2.101"),
                                     asio::ip::make_address_v4("192.0.2.102")};

// Events are counted by this target together with their message, so both must match the logging
// code exactly.
constexpr auto kLogTarget = "mesh_vpn::gateway::dns_upstreams";

// Grows the text to an exact byte count. Callers pass text that ends inside a comment, so the
// added # characters only lengthen that comment and add no server.
std::string padded_to(std::string text, std::size_t size) {
    text.resize(size, '#');
    return text;
}

TEST(GatewayDnsServers, FromTheResolverConfiguration) {
    // One valid server followed by an open comment, so the rows near the size limit differ only in
    // length. A file of exactly the limit still loads, and one more byte is refused.
    const std::string big_head = "nameserver 192.0.2.1\n# ";
    const struct {
        const char* what;
        std::string text;
        // The complete expected result, public resolvers included, in order. It stays empty in
        // rows that expect an error.
        std::vector<std::string_view> servers;
        // Null means the load must succeed, which lets such rows leave the field out.
        const char* error = nullptr;
    } rows[] = {
        {"no nameserver line", "search home.test\noptions edns0\n", {"192.0.2.101", "192.0.2.102"}},
        {"empty file", "", {"192.0.2.101", "192.0.2.102"}},
        {"IPv4 before IPv6",
         "nameserver ::1\nnameserver 192.168.1.1\n",
         {"192.168.1.1", "::1", "192.0.2.101", "192.0.2.102"}},
        {"four distinct: no public resolver",
         "nameserver 192.0.2.1\nnameserver 2001:db8::53\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::53"}},
        // The fifth line is never checked.
        {"five lines",
         "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n"
         "nameserver 10.77.0.9\n",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}},
        // Repeats count towards the four lines read.
        {"repeated server",
         "nameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 192.0.2.1\n"
         "nameserver 192.0.2.2\n",
         {"192.0.2.1", "192.0.2.101", "192.0.2.102"}},
        {"public resolver already listed",
         "nameserver 192.0.2.102\nnameserver 192.0.2.9\n",
         {"192.0.2.102", "192.0.2.9", "192.0.2.101"}},
        {"three servers and one public resolver",
         "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver ::1\n",
         {"192.0.2.1", "192.0.2.2", "::1", "192.0.2.101"}},
        {"tunnel address",
         "nameserver 192.0.2.1\nnameserver 10.77.0.53\n",
         {},
         "configuration error: invalid userspace gateway DNS server: 10.77.0.53"},
        {"outside the tunnel network", "nameserver 10.77.1.53\n", {"10.77.1.53", "192.0.2.101", "192.0.2.102"}},
        {"tunnel IPv6 address",
         "nameserver fd77:a4c1:5e29::35\n",
         {},
         "configuration error: invalid userspace gateway DNS server: fd77:a4c1:5e29::35"},
        {"multicast",
         "nameserver 224.0.0.251\n",
         {},
         "configuration error: invalid userspace gateway DNS server: 224.0.0.251"},
        {"CRLF",
         "nameserver 192.0.2.1\r\nnameserver 192.0.2.2\r\n",
         {"192.0.2.1", "192.0.2.2", "192.0.2.101", "192.0.2.102"}},
        {"no final line feed", "domain home.test\nnameserver 192.0.2.1", {"192.0.2.1", "192.0.2.101", "192.0.2.102"}},
        {"white space around fields", "  \tnameserver \t 192.0.2.5\t  \n", {"192.0.2.5", "192.0.2.101", "192.0.2.102"}},
        {"Unicode white space between fields",
         "nameserver\u00a0192.0.2.6\n",
         {"192.0.2.6", "192.0.2.101", "192.0.2.102"}},
        {"comment after the address",
         "nameserver 192.0.2.4 # the router\n",
         {"192.0.2.4", "192.0.2.101", "192.0.2.102"}},
        {"skipped lines",
         "# nameserver 192.0.2.7\n; nameserver 192.0.2.8\nNameServer 192.0.2.9\nnameservers 192.0.2.10\n"
         "nameserver\nnameserver fe80::1%eth0\nnameserver dns.home.test\nnameserver 192.0.2.300\n"
         "nameserver 192.0.2.11/24\n nameserver 192.0.2.12\n",
         {"192.0.2.12", "192.0.2.101", "192.0.2.102"}},
        {"64 KiB exactly", padded_to(big_head, kMaxResolvConfBytes), {"192.0.2.1", "192.0.2.101", "192.0.2.102"}},
        {"one byte over 64 KiB",
         padded_to(big_head, kMaxResolvConfBytes + 1),
         {},
         "configuration error: system DNS configuration exceeds 64 KiB"},
        // A character the read limit cuts in two does not change the error.
        {"over 64 KiB ending in a split character",
         padded_to(big_head, kMaxResolvConfBytes) + "\u00e9",
         {},
         "configuration error: system DNS configuration exceeds 64 KiB"},
        {"invalid UTF-8",
         "nameserver 192.0.2.1\n# \xff\xfe\n",
         {},
         "configuration error: cannot read system DNS configuration: stream did not contain valid UTF-8"},
    };
    korvane::test_support::TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Made anew for each row and before the load, so the counts below concern this load only.
        TestSink sink;
        const auto path = folder.write("resolv.conf", row.text);
        // Empty overrides make the load take its servers from the file.
        const auto servers = load_system_dns_servers({}, path, kTestResolvers);
        if (row.error != nullptr) {
            ASSERT_FALSE(servers);
            EXPECT_EQ(to_string(servers.error()), row.error);
            // A refused configuration must not be announced as ready.
            EXPECT_TRUE(sink.events().empty());
            continue;
        }
        ASSERT_TRUE(servers) << to_string(servers.error());
        std::vector<IpAddress> expected;
        for (const auto text : row.servers)
            expected.push_back(ip(text));
        EXPECT_EQ(*servers, expected);
        // ASSERT, because the event is read by index below.
        ASSERT_EQ(sink.count(kLogTarget, "userspace gateway DNS proxy ready"), 1u);
        std::string listed;
        for (const auto text : row.servers)
            listed += (listed.empty() ? "" : ", ") + std::string(text);
        EXPECT_EQ(sink.events().at(0).field("servers"), "[" + listed + "]");
    }
}

// The start of the message tells whether opening or reading failed, and the system's own error
// text follows it.
TEST(GatewayDnsServers, FileErrorsNameTheStep) {
    korvane::test_support::TempFolder folder;
    const auto missing = load_system_dns_servers({}, folder.path() / "absent", kTestResolvers);
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "configuration error: cannot open system DNS configuration: No such file or directory");
    // A folder opens but does not read.
    const auto folder_read = load_system_dns_servers({}, folder.path(), kTestResolvers);
    ASSERT_FALSE(folder_read);
    EXPECT_EQ(to_string(folder_read.error()),
              "configuration error: cannot read system DNS configuration: Is a directory");
}

TEST(GatewayDnsServers, OverridesReplaceTheFileAndThePublicResolvers) {
    korvane::test_support::TempFolder folder;
    // Never read: a missing file would fail the load.
    const auto absent = folder.path() / "absent";
    // Shared by the two successful loads, which is why the event is counted before the second one
    // runs.
    TestSink sink;
    // Repeated overrides collapse to one server, and no public resolver is added to fill the list.
    const auto twice = load_system_dns_servers(ips({"192.0.2.7", "192.0.2.7"}), absent, kTestResolvers);
    ASSERT_TRUE(twice) << to_string(twice.error());
    EXPECT_EQ(*twice, ips({"192.0.2.7"}));
    ASSERT_EQ(sink.count(kLogTarget, "host DNS override ready"), 1u);
    EXPECT_EQ(sink.events().at(0).field("servers"), "[192.0.2.7]");

    const auto ordered =
        load_system_dns_servers(ips({"2001:db8::53", "127.0.0.53", "fe80::1", "240.0.0.1"}), absent, kTestResolvers);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(*ordered, ips({"2001:db8::53", "127.0.0.53", "fe80::1", "240.0.0.1"}));

    // Drops the events of the successful loads, so the last check of this test speaks only for the
    // two refused ones.
    sink.clear();
    // A fifth override is an error, unlike a fifth nameserver line in the file, which is ignored.
    const auto five = load_system_dns_servers(ips({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}),
                                              absent, kTestResolvers);
    ASSERT_FALSE(five);
    EXPECT_EQ(to_string(five.error()), "configuration error: too many DNS server overrides");
    // Two of these addresses break the rule; the error names the first in list order.
    const auto invalid = load_system_dns_servers(ips({"192.0.2.1", "ff02::fb", "0.0.0.0"}), absent, kTestResolvers);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(to_string(invalid.error()), "configuration error: invalid userspace gateway DNS server: ff02::fb");
    EXPECT_TRUE(sink.events().empty());
}

TEST(GatewayDnsServers, TheServerRule) {
    const struct {
        std::string_view address;
        bool accepted;
    } rows[] = {
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"10.77.0.0", false},
        {"10.77.0.1", false},
        {"10.77.0.255", false},
        {"::", false},
        {"ff02::1", false},
        {"ff00::", false},
        {"fd77:a4c1:5e29::1", false},
        {"fd77:a4c1:5e29:0:ffff::1", false},
        {"127.0.0.1", true},
        {"169.254.1.1", true},
        {"240.0.0.1", true},
        {"255.255.255.254", true},
        {"10.77.1.1", true},
        {"10.76.255.255", true},
        {"::1", true},
        {"fe80::1", true},
        {"fd77:a4c1:5e29:1::1", true},
        {"::ffff:10.77.0.1", true},
        {"2001:db8::53", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const auto valid = validate_gateway_dns_server(ip(row.address));
        EXPECT_EQ(valid.has_value(), row.accepted);
        if (!row.accepted) {
            // The message repeats the address as the library prints it, so a new refused row needs
            // that same spelling.
            EXPECT_EQ(to_string(valid.error()),
                      "configuration error: invalid userspace gateway DNS server: " + std::string(row.address));
        }
    }
}

TEST(GatewayDnsServers, TheBuiltInPublicResolversAreUsable) {
    const auto resolvers = built_in_public_resolvers();
    EXPECT_NE(resolvers.primary, resolvers.secondary);
    for (const auto& address : {resolvers.primary, resolvers.secondary}) {
        SCOPED_TRACE(address.to_string());
        EXPECT_TRUE(validate_gateway_dns_server(IpAddress(address)));
        // The bytes are in network order, so b[0] is the first number of the dotted form.
        const auto b = address.to_bytes();
        const bool private_or_local = b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                                      (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
                                      (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] >= 224 || b[0] == 0;
        EXPECT_FALSE(private_or_local);
    }
}

// This step alone keeps file order and repeats. Sorting by family, removing repeats and adding
// public resolvers show up only in the result of load_system_dns_servers.
TEST(GatewayDnsServers, ReadsAtMostFourNameserverLines) {
    EXPECT_EQ(read_resolv_conf_nameservers("nameserver 192.0.2.1\nnameserver ::1\n"), ips({"192.0.2.1", "::1"}));
    EXPECT_EQ(read_resolv_conf_nameservers("nameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver 192.0.2.1\n"
                                           "nameserver 192.0.2.1\nnameserver 192.0.2.2\n"),
              ips({"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.1"}));
    // Line endings of either kind, or a lone carriage return, yield no server and no error.
    EXPECT_TRUE(read_resolv_conf_nameservers("\r\n\n\r").empty());
}

// ---- flows to the virtual DNS endpoint -----------------------------

asio::ip::tcp::endpoint endpoint(std::string_view address, std::uint16_t port) {
    // make_address throws on malformed text, so a mistyped literal fails the test at once.
    return {asio::ip::make_address(address), port};
}

// A flow to port 53 on either virtual address is replaced by one upstream per server, in list
// order and on port 53. Other destinations come back unchanged as their own single upstream.
TEST(GatewayDnsUpstreams, TheVirtualEndpointExpandsToEveryServer) {
    const auto servers = ips({"192.0.2.53", "2001:db8::53", "127.0.0.53"});
    const std::vector<asio::ip::tcp::endpoint> expanded = {endpoint("192.0.2.53", 53), endpoint("2001:db8::53", 53),
                                                           endpoint("127.0.0.53", 53)};
    EXPECT_EQ(dns_upstreams_for_destination(endpoint("10.77.0.1", 53), servers), expanded);
    EXPECT_EQ(dns_upstreams_for_destination(endpoint("fd77:a4c1:5e29::1", 53), servers), expanded);
    auto scoped = asio::ip::make_address_v6("fd77:a4c1:5e29::1");
    // asio counts the scope id when it compares IPv6 addresses, so a plain comparison would miss
    // this one. The lookup has to match on the address bytes alone.
    scoped.scope_id(7);
    EXPECT_EQ(dns_upstreams_for_destination({scoped, 53}, servers), expanded);
    // With no servers the result is empty; the virtual address itself is not returned as an
    // upstream.
    EXPECT_TRUE(dns_upstreams_for_destination(endpoint("10.77.0.1", 53), {}).empty());

    // Near misses: a wrong port, the next address, the IPv4-mapped form of the virtual address,
    // and a listed server addressed directly.
    for (const auto& other :
         {endpoint("10.77.0.1", 5353), endpoint("fd77:a4c1:5e29::1", 853), endpoint("10.77.0.2", 53),
          endpoint("::ffff:10.77.0.1", 53), endpoint("192.0.2.53", 53)}) {
        SCOPED_TRACE(other.address().to_string() + " " + std::to_string(other.port()));
        EXPECT_EQ(dns_upstreams_for_destination(other, servers), std::vector{other});
    }
}

// Membership depends on the port, the address family and the address together. The list here holds
// the tunnel addresses themselves, so the function is checked apart from the server rule, which
// would refuse them.
TEST(GatewayDnsUpstreams, EndpointTestNeedsPort53AndTheSameFamily) {
    const auto servers = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    EXPECT_TRUE(is_home_dns_server_endpoint(servers, ip("10.77.0.1"), 53));
    EXPECT_TRUE(is_home_dns_server_endpoint(servers, ip("fd77:a4c1:5e29::1"), 53));
    auto scoped = asio::ip::make_address_v6("fd77:a4c1:5e29::1");
    scoped.scope_id(3);
    // The scope id is ignored here as well.
    EXPECT_TRUE(is_home_dns_server_endpoint(servers, IpAddress(scoped), 53));
    EXPECT_FALSE(is_home_dns_server_endpoint(servers, ip("10.77.0.1"), 5353));
    EXPECT_FALSE(is_home_dns_server_endpoint(servers, ip("fd77:a4c1:5e29::1"), 5353));
    // The mapped form is an IPv6 address and does not match the IPv4 entry with the same last four
    // bytes.
    EXPECT_FALSE(is_home_dns_server_endpoint(servers, ip("::ffff:10.77.0.1"), 53));
    EXPECT_FALSE(is_home_dns_server_endpoint(servers, ip("10.77.0.2"), 53));
    EXPECT_FALSE(is_home_dns_server_endpoint({}, ip("10.77.0.1"), 53));
}

// ---- the empty AAAA answer ----------------------------------------

TEST(EmptyAaaaAnswer, AnswersOnlyAnAaaaQuestion) {
    using dns::Bytes;
    using dns::MessageBuilder;
    // Type 28 is AAAA. The query also carries an EDNS OPT record, which the expected answer leaves
    // out.
    const Bytes q = MessageBuilder(0x7777, 0x0100).question(dns::wire_name("nas.home.test"), 28).opt(1232);
    // The answer keeps the id and the question. Flags 0x0100, recursion desired, become 0x8180:
    // the response and recursion-available bits are added and the response code is 0, meaning no
    // error and no records. The next query's 0x16F5 has opcode 2, AA, TC and response code 5 set
    // but not RD, so only the two added bits remain, 0x8080.
    const Bytes expected = MessageBuilder(0x7777, 0x8180).question(dns::wire_name("nas.home.test"), 28);
    EXPECT_EQ(empty_aaaa_answer(q), expected);
    // Opcode, AA and TC are cleared, RD kept; the class is free.
    EXPECT_EQ(empty_aaaa_answer(MessageBuilder(0x7777, 0x16F5).question(dns::wire_name("nas.home.test"), 28, 3)),
              Bytes(MessageBuilder(0x7777, 0x8080).question(dns::wire_name("nas.home.test"), 28, 3)));
    // A name that is a compression pointer ends the name; the answer ends 4
    // bytes after it.
    const Bytes pointed = MessageBuilder(1, 0)
                              .counts(1, 0, 0, 0)
                              .raw(dns::cat({dns::pointer(40), dns::u16(28), dns::u16(1), Bytes{9, 9, 9}}));
    const auto answer = empty_aaaa_answer(pointed);
    // ASSERT, because the checks after it dereference the answer.
    ASSERT_TRUE(answer);
    // A 12-byte header, the 2-byte pointer, and 4 bytes of type and class make 18; the three
    // trailing 9s are dropped. The pointer is not followed, as its target, offset 40, lies beyond
    // this 21-byte message.
    EXPECT_EQ(answer->size(), 12u + 2 + 4);
    EXPECT_EQ((*answer)[2], 0x80);
    EXPECT_EQ((*answer)[3], 0x80);

    // A label length is at most 63 and a pointer starts at 192, so first bytes from 64 to 191 are
    // invalid. The row with 191 needs that check: read as a pointer, its bytes would go on to form
    // a valid AAAA question. In the last row type 28 is complete but only one byte of the class is
    // there, so all four bytes after the name are required.
    const struct {
        const char* what;
        Bytes query;
    } refused[] = {
        {"A question", dns::query(1, "nas.home.test", 1)},
        {"response", MessageBuilder(1, 0x8000).question(dns::wire_name("nas.home.test"), 28)},
        {"two questions", MessageBuilder(1, 0).question(dns::wire_name("a"), 28).question(dns::wire_name("b"), 28)},
        {"no question", Bytes(12, 0)},
        {"eleven bytes", Bytes(11, 0)},
        {"label byte 64", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(dns::cat({Bytes{64}, Bytes(70, 0)}))},
        {"label byte 191", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{191, 0, 0, 28, 0, 1})},
        {"name past the end", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{3, 'n', 'a'})},
        {"pointer cut", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{0xC0})},
        {"type cut", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{0, 0, 28, 0})},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        // An empty result means the query gets no answer from this function.
        EXPECT_FALSE(empty_aaaa_answer(row.query));
    }
}

// ---- the IPv6 egress probe ------------------------------------------

// Packets other than ICMPv6 this namespace sends out of `link`, counted by an
// nftables rule on the output hook. The link's own multicast listener
// reports (ICMPv6, sent with a random delay after an address is added) are
// left out, so only what a socket sends is counted.
class SentPackets {
public:
    // The steps depend on each other: the counter and the chain need the table, and the rule needs
    // both. The rules go into the network namespace the caller is in, so construct this inside the
    // private one. Nothing is removed afterwards; the rules go away with the namespace.
    explicit SentPackets(const std::string& link) {
        nft({"add", "table", "inet", "probe_count"});
        nft({"add", "counter", "inet", "probe_count", "sent"});
        // The chain names no policy, so nftables accepts by default and packets are counted
        // without being held back.
        nft({"add", "chain", "inet", "probe_count", "output", "{ type filter hook output priority 0; }"});
        nft({"add", "rule", "inet", "probe_count", "output", "oifname", link, "meta", "l4proto", "!=", "ipv6-icmp",
             "counter", "name", "sent"});
    }

    std::uint64_t count() const {
        // The JSON listing is an array that also holds an entry about nft itself, so the loop
        // looks for the counter instead of taking a fixed position.
        const auto listed = nlohmann::json::parse(nft({"-j", "list", "counter", "inet", "probe_count", "sent"}));
        for (const auto& item : listed.at("nftables"))
            if (item.contains("counter")) return item.at("counter").at("packets").get<std::uint64_t>();
        // Records a failure explicitly, since the 0 returned next is the very value the test hopes
        // for.
        ADD_FAILURE() << "no counter in the listing";
        return 0;
    }

private:
    static std::string nft(const std::vector<std::string>& arguments) {
        const auto result = korvane::test_support::run_program("/usr/sbin/nft", arguments, {});
        // EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

// Changes one condition at a time and probes after each change. Because the answer has to follow
// the current routes in both directions, a result remembered from an earlier call would fail here.
TEST(KernelPeerIpv6EgressProbe, NeedsARouteAndSendsNothing) {
    using korvane::test_support::ip;
    const std::string unavailable = korvane::test_support::in_private_network([] {
        EXPECT_FALSE(probe_ipv6_egress()) << "loopback only";
        korvane::test_support::add_quiet_veth();
        // Set up before the link gets an address, so packets from the later steps are counted too.
        const SentPackets sent("kv0");
        // nodad skips duplicate address detection, which would otherwise leave the address
        // tentative for a while and make the next checks depend on timing.
        ip({"addr", "add", "2001:db8:1::2/64", "dev", "kv0", "nodad"});
        EXPECT_FALSE(probe_ipv6_egress()) << "a link but no default route";
        // The gateway lies in the /64 added above, so the address has to exist before this route
        // can be added.
        ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "kv0"});
        EXPECT_TRUE(probe_ipv6_egress()) << "an IPv6 default route";
        // Read after the probe that succeeded, the one case where a route was there to carry a
        // packet.
        EXPECT_EQ(sent.count(), 0u) << "the probe only connects a socket";
        ip({"-6", "route", "del", "default"});
        EXPECT_FALSE(probe_ipv6_egress()) << "the route removed";
        // Puts the route back so that turning IPv6 off is the only change before the last probe.
        ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "kv0"});
        korvane::test_support::run_program("/usr/sbin/sysctl", {"-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}, {});
        EXPECT_FALSE(probe_ipv6_egress()) << "IPv6 turned off";
    });
    // A text returned from the helper is the reason the private network could not be used. The
    // test is then skipped, not failed, and this has to happen outside the lambda because
    // GTEST_SKIP returns only from the function it stands in.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
