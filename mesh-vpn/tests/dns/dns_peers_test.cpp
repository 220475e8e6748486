// The DNS code against independent codecs. unbound, in a namespace the
// test makes, serves a zone of its own (CNAME chain, AAAA, big TXT, MX with
// glue, SRV, HTTPS and SVCB, NS, an RRSIG and an NSEC record, SOA in the
// authority section of negative answers, NSID in the OPT record); `dig`
// asks it through a relay that keeps each query and answer. Every captured
// message goes through the parser and the checks, and through the prefix
// and bit-flip sweep. dnspython reads every answer we build (the local
// server failure, the empty AAAA answer, a translated multicast answer)
// and the rewritten EDNS size.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "dns/message_sweep.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "platform/io/owned_fd.hpp"
#include "support/dns_messages.hpp"
#include "support/private_network.hpp"
#include "support/run_program.hpp"
#include "support/test_unbound.hpp"

namespace {

using namespace korvane::mesh_vpn::dns;
using namespace korvane::test_support::dns;
using korvane::mesh_vpn::errors::to_string;
using korvane::platform::io::OwnedFd;
using korvane::test_support::run_program;

// This script is the dnspython side of the comparison. It goes first in the arguments of the
// Python interpreter, and the word after it picks the task: describe, query or mdns-answer.
const std::string kPeer = std::string(KORVANE_TEST_DIR) + "/dns/dns_wire_peer.py";

// Gives fourteen quoted strings of 250 equal characters, a to n, since one TXT string holds at
// most 255 bytes. With a length byte each they make 14 * 251 = 3,514 bytes of record data: too
// much for a UDP payload of 1,232 bytes, but within 4,096. The leading space lets the result
// continue the TXT line of the zone.
std::string long_txt() {
    std::string strings;
    for (char c = 'a'; c < 'a' + 14; ++c)
        strings += " \"" + std::string(250, c) + "\"";
    return strings;
}

// Names without a final dot are completed by $ORIGIN. www leads to web and web to nas, so an A
// query for www gets two CNAME records and one address, 3 answers. nas has neither MX nor TXT,
// which gives the tests a name that exists but has nothing to return.
const std::string kZone =
    "$ORIGIN home.test.\n"
    "$TTL 300\n"
    "@ IN SOA ns admin 1 3600 600 86400 300\n"
    "@ IN NS ns\n"
    "@ IN MX 10 mail\n"
    "ns IN A 192.0.2.53\n"
    "mail IN A 192.0.2.25\n"
    "nas IN A 192.0.2.20\n"
    "nas IN AAAA 2001:db8::20\n"
    "www IN CNAME web\n"
    "web IN CNAME nas\n"
    "_http._tcp IN SRV 0 5 80 nas\n"
    "svc IN HTTPS 1 . alpn=h2,h3 port=8443 ipv4hint=192.0.2.20\n"
    "svc IN SVCB 2 nas port=8080 ech=AAA=\n"
    "nas IN RRSIG A 13 3 300 20300101000000 20200101000000 12345 home.test. "
    "c2lnbmF0dXJlYnl0ZXNzaWduYXR1cmVieXRlcw==\n"
    "nas IN NSEC ns A AAAA RRSIG NSEC\n"
    "big IN TXT" +
    long_txt() + "\n";

// By default unbound answers names under test. itself with NXDOMAIN; nodefault turns that off, so
// the zone gets served. The ascii_ prefix makes the rest of the nsid value plain text, which the
// +nsid query looks for in dig's output.
std::unique_ptr<korvane::test_support::TestUnbound> start_unbound(std::string& why) {
    korvane::test_support::TestUnbound::Options options;
    options.server_lines =
        "  local-zone: \"test.\" nodefault\n"
        "  nsid: \"ascii_korvane-test\"\n";
    options.serve_zone("home.test.", kZone);
    return korvane::test_support::TestUnbound::start(options, why);
}

// The test fills in dig_arguments and run_through_relay the rest. The relay thread writes query
// and answer, so they may be read only after it is joined. An empty answer means that none came in
// time.
struct Exchange {
    std::vector<std::string> dig_arguments;
    Bytes query;
    Bytes answer;
    std::string dig_output;
};

// Address and port are in host byte order, and port 0 lets the kernel pick a free one.
// SOCK_CLOEXEC keeps the socket out of the dig process started later.
OwnedFd udp_socket(std::uint32_t address, std::uint16_t port) {
    OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    return socket;
}

// Waits up to 10 s for one datagram.
Bytes receive(int socket, sockaddr_in* from = nullptr) {
    pollfd wait{socket, POLLIN, 0};
    // A timeout (0) and an error (-1) both end as an empty message, which callers take as nothing
    // received.
    if (::poll(&wait, 1, 10'000) != 1) return {};
    // No UDP payload is larger than this, so recvfrom cannot cut a datagram short.
    Bytes buffer(65536);
    socklen_t from_length = sizeof(sockaddr_in);
    // from_length has to hold the size of the address buffer on entry; without a buffer there is
    // no length to pass either.
    const ssize_t got = ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from),
                                   from != nullptr ? &from_length : nullptr);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

// dig asks 127.0.0.1 at a port of the relay, which passes the query to
// unbound at 127.0.0.53 and the answer back.
void run_through_relay(Exchange& exchange) {
    // Bound before dig starts, so a query that arrives before the relay thread waits is queued by
    // the kernel. getsockname then tells which port was picked.
    OwnedFd client_side = udp_socket(INADDR_LOOPBACK, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(client_side.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    OwnedFd upstream = udp_socket(INADDR_LOOPBACK, 0);
    sockaddr_in unbound{};
    unbound.sin_family = AF_INET;
    unbound.sin_addr.s_addr = htonl(0x7F000035);
    unbound.sin_port = htons(53);
    // Connecting lets the relay use send without an address and drops datagrams from other
    // senders. A failed ASSERT returns from this function, so it stands before the thread starts:
    // destroying a std::thread that is still joinable ends the process.
    ASSERT_EQ(::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&unbound), sizeof unbound), 0);
    std::thread relay([&] {
        sockaddr_in dig{};
        exchange.query = receive(client_side.get(), &dig);
        // dig sent nothing within the wait. Leaving here lets the join below return, and the test
        // then reports the empty answer.
        if (exchange.query.empty()) return;
        ::send(upstream.get(), exchange.query.data(), exchange.query.size(), 0);
        exchange.answer = receive(upstream.get());
        ::sendto(client_side.get(), exchange.answer.data(), exchange.answer.size(), 0,
                 reinterpret_cast<const sockaddr*>(&dig), sizeof dig);
    });
    // The relay handles a single query, so dig may try only once, and it waits 10 s, as receive
    // does. +ignore stops dig from repeating a truncated query over TCP, where the relay does not
    // listen, and so keeps the truncated answer as the one captured.
    std::vector<std::string> arguments = {"@127.0.0.1", "-p",       std::to_string(ntohs(bound.sin_port)),
                                          "+tries=1",   "+time=10", "+ignore"};
    arguments.insert(arguments.end(), exchange.dig_arguments.begin(), exchange.dig_arguments.end());
    const auto run = run_program("/usr/bin/dig", arguments, {});
    // After the join the thread no longer touches exchange, so its fields can be read without a
    // lock.
    relay.join();
    exchange.dig_output = run.out + run.err;
    // dig ends with 0 for any reply it gets, NXDOMAIN included, so this checks the transport and
    // not the response code.
    EXPECT_EQ(run.status, 0) << exchange.dig_output;
}

// The value after `key` in dig's output ("status: NOERROR," gives NOERROR).
std::string dig_field(const std::string& output, const std::string& key) {
    const auto at = output.find(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size();
    // If no separator follows, end is npos and the length passed to substr is still huge, which
    // gives the rest of the output. From "ANSWER: 3, AUTHORITY: 0" the key "ANSWER: " gives 3.
    const auto end = output.find_first_of(", \n", begin);
    return output.substr(begin, end - begin);
}

// Hands over all messages in hex in one run of the script and reads back one JSON object per line,
// in the same order. Callers therefore index the result by the position of the message.
std::vector<nlohmann::json> describe(const std::vector<Bytes>& messages) {
    std::vector<std::string> arguments = {kPeer, "describe"};
    for (const auto& message : messages)
        arguments.push_back(hex(message));
    const auto run = run_program(KORVANE_PYTHON, arguments, {});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while (at < run.out.size()) {
        const auto end = run.out.find('\n', at);
        out.push_back(nlohmann::json::parse(run.out.substr(at, end - at)));
        at = end + 1;
    }
    EXPECT_EQ(out.size(), messages.size()) << run.out << run.err;
    // Keeps an index by message within the vector even when the count check above has failed,
    // since EXPECT does not stop the test.
    out.resize(messages.size());
    return out;
}

// Runs one task of the script and decodes the first line of its output from hex.
Bytes peer_bytes(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kPeer};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto run = run_program(KORVANE_PYTHON, all, {});
    EXPECT_EQ(run.status, 0) << run.err;
    return from_hex(run.out.substr(0, run.out.find('\n')));
}

std::uint16_t response_code_of(const std::string& status) {
    const std::pair<const char*, std::uint16_t> codes[] = {{"NOERROR", 0}, {"SERVFAIL", 2}, {"NXDOMAIN", 3}};
    for (const auto& [name, code] : codes) {
        if (status == name) return code;
    }
    // A DNS response code has at most 12 bits, even with the EDNS extension, so a status missing
    // from the table cannot match by chance.
    return 0xFFFF;
}

// The lambda does the whole test inside the private network; a text returned from
// in_private_network says why there was none, and the test is skipped. An ASSERT inside the lambda
// leaves only the lambda.
TEST(KernelPeerDnsCodec, EveryAnswerOfUnboundParsesAndMatchesDigsQuery) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        std::string why;
        const auto unbound = start_unbound(why);
        ASSERT_TRUE(unbound) << why;
        // The checks below use rows 0, 1, 2, 12, 13 and 15 by index, so new rows belong at the
        // end. Name and type have to be the last two arguments of a row, because the trace text is
        // made from them.
        const std::vector<std::vector<std::string>> asked = {
            {"www.home.test", "A"},
            {"nas.home.test", "AAAA"},
            {"+bufsize=4096", "big.home.test", "TXT"},
            {"big.home.test", "TXT"},  // truncated: over dig's 1,232 bytes
            {"home.test", "MX"},
            {"home.test", "NS"},
            {"home.test", "SOA"},
            {"_http._tcp.home.test", "SRV"},
            {"svc.home.test", "HTTPS"},
            {"svc.home.test", "SVCB"},
            {"+dnssec", "nas.home.test", "A"},
            {"nas.home.test", "NSEC"},
            {"+nsid", "Nas.HOME.test", "A"},
            {"+noedns", "nope.home.test", "A"},
            {"nas.home.test", "MX"},
            {"+bufsize=8192", "nas.home.test", "TXT"},
        };
        std::vector<Exchange> exchanges;
        for (const auto& arguments : asked)
            exchanges.push_back({arguments, {}, {}, {}});
        for (auto& exchange : exchanges) {
            const std::string what = exchange.dig_arguments.back() + " " + exchange.dig_arguments.end()[-2];
            SCOPED_TRACE(what);
            run_through_relay(exchange);
            ASSERT_FALSE(exchange.answer.empty()) << exchange.dig_output;
            const auto query_ok = validate_strict_home_dns_query(exchange.query);
            ASSERT_TRUE(query_ok) << to_string(query_ok.error());
            const auto parsed = parse_dns_message(exchange.answer);
            ASSERT_TRUE(parsed) << hex(exchange.answer);
            const std::string status = dig_field(exchange.dig_output, "status: ");
            EXPECT_EQ(response_code(*parsed), response_code_of(status));
            EXPECT_EQ(std::to_string(parsed->answer_count), dig_field(exchange.dig_output, "ANSWER: "));
            // The answer is checked against the very query that dig sent. failed has to stay false
            // for NXDOMAIN too, as the row for nope.home.test shows: a name that does not exist is
            // a valid result.
            const auto checked = validate_dns_response_for_query(exchange.query, exchange.answer);
            ASSERT_TRUE(checked) << to_string(checked.error());
            EXPECT_FALSE(checked->failed);
            EXPECT_EQ(parse_dns_message_single_question(exchange.query, false),
                      parse_dns_message_single_question(exchange.answer, true));
            const bool truncated = (parsed->flags & kDnsFlagTc) != 0;
            EXPECT_EQ(truncated, exchange.dig_output.find(" tc") != std::string::npos);
            // A negative answer needs the SOA record, from which resolvers take the time to cache
            // it. An answer without records is exempt when truncated, since there the records may
            // just not have fitted.
            if (status == "NXDOMAIN" || (parsed->answer_count == 0 && !truncated)) {
                EXPECT_TRUE(parsed->authority_has_soa);
            }
        }
        // What the answers hold, as dig printed it, so the zone was served.
        EXPECT_EQ(exchanges[0].dig_output.find("ANSWER: 3") != std::string::npos, true);
        EXPECT_NE(exchanges[2].answer.size(), 0u);
        // The TXT data alone is 3,514 bytes, so the answer passes this bound only if it came whole
        // under +bufsize=4096.
        EXPECT_GT(exchanges[2].answer.size(), 3500u);
        EXPECT_NE(exchanges[12].dig_output.find("korvane-test"), std::string::npos);
        EXPECT_EQ(dig_field(exchanges[13].dig_output, "status: "), "NXDOMAIN");

        // dig's queries advertise 1,232 and 8,192 bytes: the client bounds
        // keep the first and lower the second, the TCP-to-UDP bounds set
        // 4,096.
        const auto& plain = exchanges[1].query;
        const auto& large = exchanges[15].query;
        // The two numbers are the lower and the upper bound. 1,232 lies within 0 to 4,096 and
        // stays, a lower bound of 4,096 raises it, and 8,192 comes down to 4,096.
        const auto read =
            describe({clamp_edns_udp_payload_size(plain, 0, 4096), clamp_edns_udp_payload_size(plain, 4096, 4096),
                      clamp_edns_udp_payload_size(large, 0, 4096)});
        EXPECT_EQ(read[0]["payload"], 1232);
        EXPECT_EQ(read[1]["payload"], 4096);
        EXPECT_EQ(read[2]["payload"], 4096);
        // A size already within the bounds leaves the query the same byte for byte.
        EXPECT_EQ(clamp_edns_udp_payload_size(plain, 0, 4096), plain);

        // The sweep over every captured message, each with its own partner.
        for (const auto& exchange : exchanges) {
            // First the query is damaged and then the answer, while the intact pair is passed
            // along for the operations that need both.
            sweep_prefixes_and_bit_flips(exchange.query, exchange.query, exchange.answer);
            sweep_prefixes_and_bit_flips(exchange.answer, exchange.query, exchange.answer);
            // HasFailure covers the whole test, so a check that failed earlier also ends the loop
            // after its first exchange.
            if (testing::Test::HasFailure()) return;
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// Needs no private network: the script makes the queries and the multicast answers, our code
// builds the replies, and the script reads them back.
TEST(DnsCodecPeer, DnspythonReadsTheAnswersWeBuild) {
    const Bytes aaaa_query = peer_bytes({"query", "nas.home.test", "AAAA", "1232"});
    const Bytes a_query = peer_bytes({"query", "printer.local", "A"});
    const Bytes v6_query = peer_bytes({"query", "Printer.Local", "AAAA"});
    const auto failure = build_dns_server_failure(aaaa_query);
    ASSERT_TRUE(failure);
    const auto empty = korvane::mesh_vpn::gateway::empty_aaaa_answer(aaaa_query);
    ASSERT_TRUE(empty);
    // The script makes the multicast answer from the query itself, so that both belong together;
    // translate_multicast_answer refuses a different ID or question.
    const auto v4 = translate_multicast_answer(a_query, peer_bytes({"mdns-answer", hex(a_query)}));
    ASSERT_TRUE(v4);
    const auto v6 = translate_multicast_answer(v6_query, peer_bytes({"mdns-answer", hex(v6_query)}));
    ASSERT_TRUE(v6);

    // The order fixes the indexes 0 to 4 used below. The query goes along so that the expected ID
    // is also read by dnspython and not by our parser.
    const auto read = describe({*failure, *empty, *v4, *v6, aaaa_query});
    const auto query_id = read[4]["id"];
    EXPECT_EQ(read[0]["rcode"], "SERVFAIL");
    EXPECT_EQ(read[0]["flags"], "QR RD RA");
    // dnspython gives -1 for a message without an OPT record. The query was made with a size of
    // 1232, yet the reply carries no OPT record.
    EXPECT_EQ(read[0]["edns"], -1);
    EXPECT_EQ(read[0]["id"], query_id);
    EXPECT_EQ(read[0]["question"], nlohmann::json::array({"nas.home.test. IN AAAA"}));
    EXPECT_EQ(read[0]["answer"], nlohmann::json::array());

    // Differs from the server failure in the code alone: NOERROR without records tells the client
    // that the name has no AAAA address, so it need not ask again elsewhere.
    EXPECT_EQ(read[1]["rcode"], "NOERROR");
    EXPECT_EQ(read[1]["flags"], "QR RD RA");
    EXPECT_EQ(read[1]["edns"], -1);
    EXPECT_EQ(read[1]["id"], query_id);
    EXPECT_EQ(read[1]["question"], nlohmann::json::array({"nas.home.test. IN AAAA"}));
    EXPECT_EQ(read[1]["answer"], nlohmann::json::array());

    EXPECT_EQ(read[2]["rcode"], "NOERROR");
    EXPECT_EQ(read[2]["flags"], "QR RD RA");
    EXPECT_EQ(read[2]["question"], nlohmann::json::array({"printer.local. IN A"}));
    EXPECT_EQ(read[2]["answer"], nlohmann::json::array({"printer.local. 10 IN A 192.168.1.20"}));
    // The question keeps the spelling of the client, while the record below has the name in lower
    // case. DNS compares names without regard to case, so the two still match.
    EXPECT_EQ(read[3]["question"], nlohmann::json::array({"Printer.Local. IN AAAA"}));
    EXPECT_EQ(read[3]["answer"], nlohmann::json::array({"printer.local. 10 IN AAAA fd00::20"}));
    for (const auto& message : read)
        EXPECT_FALSE(message.contains("error")) << message.dump();
}

}  // namespace
