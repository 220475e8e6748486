// The gateway's host sockets against the kernel in namespaces the tests
// make: first-of-many TCP connects (a black hole, a refusal and a listener
// whose full queue answers the retried SYN a second later), IPv4-mapped
// destinations refused, the upstream DNS exchange with unbound (answer
// classes), with a spoofing sender and with a silent upstream on a manual
// clock; and the answer classes and sizing rules over built messages.
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/tun/tunnel_addresses.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/dns_messages.hpp"
#include "support/private_network.hpp"
#include "support/test_unbound.hpp"

namespace {

using namespace korvane::mesh_vpn::gateway::egress;
using korvane::mesh_vpn::dns::parse_dns_message;
using korvane::mesh_vpn::errors::to_string;
using korvane::platform::io::OwnedFd;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;
using namespace korvane::test_support::dns;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// ---- Sizing and address rules ------------------------------------------------

TEST(GatewayCapacity, StackSettingsCapacityStepsAndCancellation) {
    // The second argument comes back as the socket limit, while the queue sizes stay at 512. The
    // later call with a limit of 190 shows that a limit below 512 also pulls the TCP queue down to
    // that limit.
    const auto settings = gateway_stack_settings(1400, 3043);
    EXPECT_TRUE(settings.udp_enabled);
    EXPECT_TRUE(settings.tcp_enabled);
    EXPECT_FALSE(settings.icmp_enabled);
    EXPECT_EQ(settings.stack_queue_capacity, 512u);
    EXPECT_EQ(settings.udp_queue_capacity, 512u);
    EXPECT_EQ(settings.tcp_queue_capacity, 512u);
    EXPECT_EQ(settings.tcp_socket_limit, 3043u);
    ASSERT_TRUE(settings.tcp_stream_buffers);
    EXPECT_EQ(settings.tcp_stream_buffers->receive, 32'768u);
    EXPECT_EQ(settings.tcp_stream_buffers->send, 32'768u);
    EXPECT_EQ(settings.mtu, 1400u);
    EXPECT_EQ(settings.tcp_socket_rx_buffer, 393'216u);
    EXPECT_EQ(settings.tcp_socket_tx_buffer, 819'200u);
    EXPECT_EQ(gateway_stack_settings(1500, 190).tcp_queue_capacity, 190u);

    struct Step {
        std::uint64_t current, limit, next;
    };
    // Growth adds half of the current value, rounded down, but at least 64: 129 gains 64 and
    // becomes 193, 130 gains 65 and becomes 195, and 0 becomes 64. The result is cut at the limit,
    // so 256 stops at 300 instead of 384. The last row would wrap around in 64 bits if the sum
    // were formed before it was compared with the limit.
    for (const Step& step : {Step{129, 10'000, 193}, Step{130, 10'000, 195}, Step{0, 10'000, 64}, Step{256, 300, 300},
                             Step{50'000, 50'000, 50'000}, Step{UINT64_MAX - 1, UINT64_MAX, UINT64_MAX}}) {
        EXPECT_EQ(next_tcp_capacity(step.current, step.limit), step.next) << step.current << " to " << step.limit;
    }
    EXPECT_EQ(to_string(gateway_cancelled_error()), "service state error: userspace gateway cancelled");

    // The size is the MTU less 48 bytes, which is an IPv6 header of 40 and a UDP header of 8: 1500
    // gives 1452 and 61 gives 13. It never falls below 12, the length of a DNS header, so an MTU
    // of 40 or 0 must not wrap around to a huge unsigned value.
    EXPECT_EQ(upstream_dns_buffer_size(40), 12u);
    EXPECT_EQ(upstream_dns_buffer_size(60), 12u);
    EXPECT_EQ(upstream_dns_buffer_size(61), 13u);
    EXPECT_EQ(upstream_dns_buffer_size(1500), 1452u);
    EXPECT_EQ(upstream_dns_buffer_size(0), 12u);
}

TEST(HomeTunnelAddressPair, PairsLeaseAddressesOnly) {
    using korvane::mesh_vpn::tun::home_tunnel_address_pair;
    // The last octet of the IPv4 address becomes the last group of the IPv6 address, written in
    // hex there: 2 stays 2, and 254 becomes fe.
    const auto pair = home_tunnel_address_pair(asio::ip::make_address_v4("10.77.0.2"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, asio::ip::make_address_v6("fd77:a4c1:5e29::2"));
    EXPECT_EQ(pair->second, asio::ip::make_address_v4("10.77.0.2"));
    EXPECT_EQ(home_tunnel_address_pair(asio::ip::make_address_v4("10.77.0.254"))->first,
              asio::ip::make_address_v6("fd77:a4c1:5e29::fe"));
    // The first three sit right beside the accepted ends 2 and 254, or at the bottom of the range;
    // the others differ in the first three octets, which must match as well.
    for (const char* refused : {"10.77.0.0", "10.77.0.1", "10.77.0.255", "10.77.1.5", "10.76.0.2", "192.168.0.2"})
        EXPECT_FALSE(home_tunnel_address_pair(asio::ip::make_address_v4(refused))) << refused;
}

// ---- Answer classes -----------------------------------------------------------

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kSoa = 6;
// Bits of the flags word in the DNS header. The tables below also set 0x0080 (recursion
// available), 0x0200 (truncated) and 0x0400 (authoritative), and put the response code in the low
// four bits.
constexpr std::uint16_t kRd = 0x0100;
constexpr std::uint16_t kQr = 0x8000;

// Two names and then the five 32-bit numbers of an SOA record: serial, refresh, retry, expire and
// minimum, with the same figures as in the zone that unbound serves further down.
Bytes soa_data() {
    return cat(
        {wire_name("ns.home.test"), wire_name("admin.home.test"), u32(1), u32(3600), u32(600), u32(86400), u32(300)});
}

// Builds a response with ID 7 that repeats the question, because matching compares both with the
// query. Callers add records to it, and a test that asks with another ID must overwrite the first
// two bytes.
MessageBuilder answer_to(std::uint16_t flags, std::string_view name = "nas.home.test") {
    MessageBuilder answer(7, flags);
    answer.question(wire_name(name), kA);
    return answer;
}

TEST(MatchDnsResponse, ClassifiesAnswersThatBelongToTheQuery) {
    using C = DnsUpstreamAnswerClass;
    const Bytes recursive_query = query(7, "nas.home.test", kA);
    // Flags of 0 leave recursion desired clear. Some empty answers are classed by that bit, so the
    // table needs a query of each kind.
    const Bytes plain_query = MessageBuilder(7, 0).question(wire_name("nas.home.test"), kA);
    struct Row {
        const char* what;
        // Refers to one of the two queries above, which have to outlive the table.
        const Bytes& query;
        Bytes answer;
        // No value means that the message does not belong to the query at all. That differs from
        // Other, which belongs to it but is neither a usable answer nor a firm denial.
        std::optional<C> expected;
    };
    const Bytes address = {192, 0, 2, 20};
    // An empty answer with code 0 counts as Negative only with a further sign: the authoritative
    // bit, an SOA in the authority section, or recursion both desired and available. With just one
    // of the last two it is Other. Truncation outweighs everything else, even answer records or a
    // name error. In the extended-code row the header code is 0, but the top byte of the OPT field
    // adds 1 << 4, so the full code is 16 and the message may not pass for an empty success.
    const std::vector<Row> rows = {
        {"answer records", recursive_query,
         answer_to(kQr | kRd | 0x0080).answer(wire_name("nas.home.test"), kA, address), C::Positive},
        {"name error with SOA", recursive_query,
         answer_to(kQr | kRd | 0x0080 | 3).authority(wire_name("home.test"), kSoa, soa_data()), C::Negative},
        {"name error bare", plain_query, answer_to(kQr | 3), C::Negative},
        {"no data, authoritative", plain_query, answer_to(kQr | 0x0400), C::Negative},
        {"no data with SOA", plain_query, answer_to(kQr).authority(wire_name("home.test"), kSoa, soa_data()),
         C::Negative},
        {"no data, recursive answer to RD", recursive_query, answer_to(kQr | kRd | 0x0080), C::Negative},
        {"no data, RA without RD", plain_query, answer_to(kQr | 0x0080), C::Other},
        {"no data, RD without RA", recursive_query, answer_to(kQr | kRd), C::Other},
        {"truncated with code 0", recursive_query,
         answer_to(kQr | kRd | 0x0080 | 0x0200).answer(wire_name("nas.home.test"), kA, address), C::Other},
        {"truncated name error", recursive_query, answer_to(kQr | 0x0200 | 3), C::Other},
        {"server failure", recursive_query, answer_to(kQr | kRd | 0x0080 | 2), C::Other},
        {"refused", recursive_query, answer_to(kQr | 5), C::Other},
        {"extended code", recursive_query, answer_to(kQr | kRd | 0x0080).opt(1232, 0x01000000), C::Other},
        {"other question", recursive_query,
         answer_to(kQr | kRd | 0x0080, "web.home.test").answer(wire_name("web.home.test"), kA, address), std::nullopt},
        {"other ID", recursive_query,
         [&] {
             Bytes b = answer_to(kQr | kRd | 0x0080);
             // The ID is stored high byte first, so this turns 7 into 8 and leaves the rest of the
             // message intact.
             b[1] = 8;
             return b;
         }(),
         std::nullopt},
        {"not a response", recursive_query, answer_to(kRd), std::nullopt},
        {"cut short", recursive_query,
         [&] {
             Bytes b = answer_to(kQr | kRd | 0x0080);
             // The message ends with its question, so the lost byte is half of the class field and
             // the question can no longer be read in full.
             b.pop_back();
             return b;
         }(),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto parsed = parse_dns_message(row.query);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(match_dns_response(*parsed, row.answer), row.expected);
        // The yes-or-no form has to agree with the classifier on each row: an answer classed as
        // Other still matches its query.
        EXPECT_EQ(dns_answer_matches_query(*parsed, row.answer), row.expected.has_value());
    }
    // A query with TC set is no query to match.
    const Bytes truncated_query = MessageBuilder(7, 0x0200).question(wire_name("nas.home.test"), kA);
    // The query itself parses, and the same answer to the plain query is Negative, so the refusal
    // here can only come from the truncated bit in the query.
    EXPECT_FALSE(match_dns_response(*parse_dns_message(truncated_query), answer_to(kQr | 0x0400)));
    // The answer repeats the question of the recursive query, so both ways of reading must give
    // equal results although one message is a response and the other is not.
    EXPECT_EQ(decode_dns_message_checked(answer_to(kQr | 3)),
              korvane::mesh_vpn::dns::parse_dns_message_single_question(recursive_query, false));
    // A query has the response bit clear, and the checked decoding takes responses only.
    EXPECT_FALSE(decode_dns_message_checked(recursive_query));
}

// ---- Kernel sockets -----------------------------------------------------------

OwnedFd bound_socket(int type, std::uint32_t address, std::uint16_t port = 0) {
    // The address is given in host byte order and converted here. Port 0 lets the kernel choose a
    // free port, which port_of() then reads back. A failed bind is recorded as a test failure, but
    // the socket is still returned, since a fatal assertion cannot be used in a function that
    // returns a value.
    OwnedFd socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    return socket;
}

// Needed wherever a socket was bound to port 0, because the number is known only to the kernel
// until it is asked.
std::uint16_t port_of(const OwnedFd& socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// A listener whose accept queue (backlog 0) already holds one connection:
// every further SYN is dropped until the test accepts that one.
struct FullListener {
    OwnedFd listener;
    OwnedFd filler;
    std::uint16_t port = 0;

    FullListener()
        : listener(bound_socket(SOCK_STREAM, INADDR_LOOPBACK)),
          filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Linux calls an accept queue full once its length exceeds the backlog, so a backlog of 0
        // still leaves room for exactly one connection.
        EXPECT_EQ(::listen(listener.get(), 0), 0);
        port = port_of(listener);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(port);
        // The kernel completes this handshake without any accept, so when the call returns the one
        // place in the queue is taken.
        EXPECT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    }
    // Takes the filler's connection out of the queue. The accepted descriptor lives only in a
    // temporary, as the test needs the free place and not the connection.
    void make_room() { OwnedFd(::accept(listener.get(), nullptr, nullptr)); }
};

// SYNs this thread's namespace dropped at full accept queues.
std::uint64_t listen_overflows() {
    // The path through thread-self shows the network namespace of the calling thread. The one
    // through self would show that of the main thread, which can be a different one.
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names;
    std::string values;
    // The file comes in pairs of lines, first the counter names and then their values in the same
    // order, each starting with the same prefix. Both are therefore read together and walked in
    // step.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::stoull(value);
        }
    }
    // Also reached when the file cannot be opened. The count then never rises, and the test that
    // waits for two more drops fails instead of passing by chance.
    return 0;
}

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

TEST(KernelPeerTcpEgress, FirstToConnectWinsOverBlackHolesAndRefusals) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        FullListener black_hole;
        FullListener slow;
        // Bound but not listening: the connect is refused at once.
        const OwnedFd refusing = bound_socket(SOCK_STREAM, INADDR_LOOPBACK);
        // The destination that will connect stands last, behind one that stays silent and one that
        // refuses, so neither may hold up or end the attempts after it.
        const std::vector<tcp::endpoint> destinations = {loopback(black_hole.port), loopback(port_of(refusing)),
                                                         loopback(slow.port)};
        Runtime runtime(Runtime::current_thread());
        // Read after both listeners were filled, so that only SYNs from the attempt below count
        // towards the two awaited drops.
        const auto before = listen_overflows();
        auto outcome =
            runtime.block_on([&]() -> Task<std::expected<TcpEgressStream, korvane::mesh_vpn::errors::IoError>> {
                // Runs as a task of its own so that this coroutine can watch the drop counter and
                // make room in the meantime. The runtime has a single thread, so the task advances
                // only while this coroutine yields.
                auto attempt = korvane::platform::runtime::spawn(connect_first_tcp_egress(destinations));
                // Both full listeners dropped their first SYN; the slow one
                // then makes room and takes the SYN sent again a second later.
                for (int turn = 0; turn < 10'000 && listen_overflows() < before + 2; ++turn)
                    co_await korvane::platform::runtime::yield_now();
                // The loop also ends when its turns run out, so the drops are checked here before
                // the test relies on them.
                EXPECT_GE(listen_overflows(), before + 2);
                // Had there been room earlier, the first SYN would have been answered and the
                // retry would go untested.
                slow.make_room();
                auto clock = korvane::platform::runtime::system_clock();
                // The kernel resends the SYN by real time, so this limit needs the system clock; a
                // manual clock would stand still.
                auto joined =
                    co_await korvane::platform::runtime::timeout(*clock, std::chrono::seconds(20), attempt.join());
                if (!joined) {
                    // Ends the task before the coroutine returns, so that it does not go on
                    // connecting after the test has given up.
                    attempt.abort();
                    co_return std::unexpected(korvane::mesh_vpn::errors::IoError::invalid("no connection within 20 s"));
                }
                co_return std::move(joined->value());
            }());
        // The outer value tells whether the runtime finished the coroutine, the inner one whether
        // a connection was made. They are checked in that order because the second check reads
        // through the first.
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(*outcome) << to_string(outcome->error());
        // Each destination has its own port on the same address, so the port alone tells which one
        // won.
        EXPECT_EQ((**outcome)->remote_endpoint().port(), slow.port);
        int flag = 0;
        socklen_t length = sizeof flag;
        ::getsockopt((**outcome)->native_handle(), IPPROTO_TCP, TCP_NODELAY, &flag, &length);
        EXPECT_EQ(flag, 1);
        ::getsockopt((**outcome)->native_handle(), SOL_SOCKET, SO_OOBINLINE, &flag, &length);
        // With this option urgent data stays in the normal byte stream, so a plain read sees it in
        // its place.
        EXPECT_EQ(flag, 1);

        // All refused: the error of the last; none given: the fixed text.
        const std::vector<tcp::endpoint> refused = {loopback(port_of(refusing))};
        auto failed = runtime.block_on(connect_first_tcp_egress(refused));
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().code, std::error_code(ECONNREFUSED, std::system_category()));
        // With no destination there is no last error to hand on, so the text is fixed.
        auto empty = runtime.block_on(connect_first_tcp_egress({}));
        ASSERT_FALSE(*empty);
        EXPECT_EQ(to_string(empty->error()), "no TCP egress destinations available");
    });
    // An empty string means that the body ran. Otherwise it holds the reason why the namespace
    // could not be had, and the test is skipped. A fatal assertion in the body leaves only the
    // lambda, and the failure is still recorded.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerTcpEgress, MappedIpv6DestinationsNeverReachIpv4Services) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        const OwnedFd listener = bound_socket(SOCK_STREAM, INADDR_LOOPBACK);
        ASSERT_EQ(::listen(listener.get(), 8), 0);
        const std::uint16_t port = port_of(listener);
        // An IPv6 address that stands for 127.0.0.1. On a socket that takes both families,
        // connecting to it would reach the IPv4 listener.
        const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
        Runtime runtime(Runtime::current_thread());
        auto connected = runtime.block_on(connect_tcp_egress(tcp::endpoint(mapped, port)));
        ASSERT_FALSE(*connected);
        EXPECT_EQ(connected->error().code, std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(to_string(connected->error()), kMappedDestinationText);
        // A zero timeout only looks. The attempt is over by now, and a completed loopback
        // connection would already be waiting in the queue.
        pollfd waiting{listener.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nothing reached the IPv4 listener";

        // The UDP exchange refuses the same target, and an IPv6 socket
        // takes no IPv4 traffic.
        const OwnedFd upstream = bound_socket(SOCK_DGRAM, INADDR_LOOPBACK);
        // Nobody advances this clock, so the exchange cannot end by its deadline. The call returns
        // only because the target is refused beforehand.
        auto clock = ManualClock::create();
        const Bytes asked = query(1, "nas.home.test", kA);
        auto answer = runtime.block_on(query_dns_upstream_udp(*clock, udp::endpoint(asio::ip::address_v6::any(), 0),
                                                              udp::endpoint(mapped, port_of(upstream)), asked, 1500));
        EXPECT_FALSE(answer.value());
        pollfd quiet{upstream.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&quiet, 1, 0), 0);
        auto v6only = runtime.block_on([]() -> Task<int> {
            auto socket = bind_udp_socket(udp::endpoint(asio::ip::address_v6::any(), 0));
            EXPECT_TRUE(socket);
            // Stays 0 if the socket could not be bound, so the comparison with 1 below fails in
            // that case too.
            int flag = 0;
            socklen_t length = sizeof flag;
            if (socket) ::getsockopt(socket->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, &length);
            co_return flag;
        }());
        EXPECT_EQ(v6only.value(), 1);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// ---- Upstream DNS over UDP ----------------------------------------------------

const std::string kZone =
    "$ORIGIN home.test.\n"
    "$TTL 300\n"
    "@ IN SOA ns admin 1 3600 600 86400 300\n"
    "@ IN NS ns\n"
    "ns IN A 192.0.2.53\n"
    "nas IN A 192.0.2.20\n"
    "big IN TXT \"" +
    std::string(250, 'a') + "\" \"" + std::string(250, 'b') + "\" \"" + std::string(250, 'c') + "\"\n";

std::optional<DnsUpstreamAnswerClass> ask(Runtime& runtime, std::string_view name, std::uint16_t type,
                                          std::uint16_t id) {
    // A real server answers here, so the time limit has to follow real time.
    auto clock = korvane::platform::runtime::system_clock();
    const Bytes asked = query(id, name, type);
    auto answer =
        runtime.block_on(query_dns_upstream_udp(*clock, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                udp::endpoint(asio::ip::make_address("127.0.0.53"), 53), asked, 1500));
    EXPECT_TRUE(answer && *answer) << name;
    // The expectation above records a failure but does not stop the function. This return avoids
    // reading a missing answer, and the empty result also fails the caller's comparison.
    if (!answer || !*answer) return std::nullopt;
    // This is the buffer size that upstream_dns_buffer_size() gives for the MTU of 1500 passed
    // above.
    EXPECT_LE((*answer)->size(), 1452u);
    return match_dns_response(*parse_dns_message(asked), **answer);
}

TEST(KernelPeerDnsUpstream, UnboundAnswersFallIntoTheirClasses) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        korvane::test_support::TestUnbound::Options options;
        options.server_lines =
            "  local-zone: \"test.\" nodefault\n"
            "  do-not-query-localhost: no\n"
            // Give up on the dead forwarder at once.
            "  unknown-server-time-limit: 20\n"
            "  outbound-msg-retry: 1\n";
        options.serve_zone("home.test.", kZone);
        // Nothing answers there: unbound gives up with a server failure.
        options.sections +=
            "forward-zone:\n"
            "  name: \"dead.test.\"\n"
            "  forward-addr: 127.0.0.99\n";
        std::string why;
        // The object has to stay alive until the last question below has been answered.
        const auto unbound = korvane::test_support::TestUnbound::start(options, why);
        ASSERT_TRUE(unbound) << why;
        Runtime runtime(Runtime::current_thread());
        using C = DnsUpstreamAnswerClass;
        EXPECT_EQ(ask(runtime, "nas.home.test", kA, 1), C::Positive);
        EXPECT_EQ(ask(runtime, "nope.home.test", kA, 2), C::Negative) << "name error with SOA";
        // Type 15 is MX. The name exists in the zone but has only an A record, so the code is 0
        // with no answer records.
        EXPECT_EQ(ask(runtime, "nas.home.test", 15, 3), C::Negative) << "no data for a recursive query";
        // Type 16 is TXT. Three strings of 250 bytes, each with a length byte, make 753 bytes,
        // which is more than the 512 of plain DNS over UDP, although the 1452-byte buffer would
        // hold them.
        EXPECT_EQ(ask(runtime, "big.home.test", 16, 4), C::Other) << "truncated";
        EXPECT_EQ(ask(runtime, "www.dead.test", kA, 5), C::Other) << "server failure";
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// Waits up to 10 s for one datagram; gives it and its sender.
Bytes receive(int socket, sockaddr_in& from) {
    pollfd wait{socket, POLLIN, 0};
    // A timeout and a failed poll both give an empty result, which callers take as no datagram.
    if (::poll(&wait, 1, 10'000) != 1) return {};
    Bytes buffer(4096);
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

TEST(KernelPeerDnsUpstream, OnlyTheTargetsDatagramsAreRead) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        const OwnedFd upstream = bound_socket(SOCK_DGRAM, 0x7F000036, 53);  // 127.0.0.54
        // Uses the same port as the upstream and differs only in its address, so a comparison of
        // ports alone would let its answer through.
        const OwnedFd spoofer = bound_socket(SOCK_DGRAM, 0x7F000063, 53);   // 127.0.0.99
        const Bytes asked = query(0x1234, "nas.home.test", kA);
        const Bytes spoofed =
            answer_to(kQr | kRd | 0x0080).answer(wire_name("nas.home.test"), kA, Bytes{203, 0, 113, 66});
        const Bytes genuine =
            answer_to(kQr | kRd | 0x0080).answer(wire_name("nas.home.test"), kA, Bytes{192, 0, 2, 20});
        Bytes seen;
        // The runtime occupies this thread until the exchange ends, so the upstream has to answer
        // from another one. The variable seen is written there and read here only after the join.
        std::thread peer([&] {
            sockaddr_in client{};
            seen = receive(upstream.get(), client);
            if (seen.empty()) return;
            Bytes reply = spoofed;
            // Both replies take over the ID of the query, since the builder wrote 7. With a wrong
            // ID the spoofed one would be dropped for that reason, and the test would say nothing
            // about its sender. It is also sent first, so it would win if senders were not told
            // apart.
            reply[0] = seen[0];
            reply[1] = seen[1];
            ::sendto(spoofer.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                     sizeof client);
            reply = genuine;
            reply[0] = seen[0];
            reply[1] = seen[1];
            ::sendto(upstream.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                     sizeof client);
        });
        Runtime runtime(Runtime::current_thread());
        auto clock = korvane::platform::runtime::system_clock();
        auto answer = runtime.block_on(
            query_dns_upstream_udp(*clock, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   udp::endpoint(asio::ip::make_address("127.0.0.54"), 53), asked, 1500));
        // Comes before the first fatal assertion: leaving the scope with a thread that has not
        // been joined would terminate the program.
        peer.join();
        EXPECT_EQ(seen, asked);
        ASSERT_TRUE(answer && *answer);
        Bytes expected = genuine;
        expected[0] = 0x12;
        expected[1] = 0x34;
        EXPECT_EQ(**answer, expected) << "the spoofed answer was read";
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerDnsUpstream, SilentUpstreamGivesNothingAfterFiveSeconds) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        // The socket must stay bound. On a closed port the kernel would report the port as
        // unreachable, and the exchange could end early with an error instead of at its deadline.
        const OwnedFd silent = bound_socket(SOCK_DGRAM, 0x7F000037, 53);  // 127.0.0.55, never answers
        Runtime runtime(Runtime::current_thread());
        auto clock = ManualClock::create();
        const Bytes asked = query(9, "nas.home.test", kA);
        auto outcome = runtime.block_on([&]() -> Task<bool> {
            auto attempt = korvane::platform::runtime::spawn(
                query_dns_upstream_udp(*clock, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                       udp::endpoint(asio::ip::make_address("127.0.0.55"), 53), asked, 512));
            // The deadline counts from the moment the exchange goes to sleep. Advancing the clock
            // before that would move the start as well, and the five seconds would not be
            // measured.
            for (int turn = 0; turn < 1000 && clock->sleepers() == 0; ++turn)
                co_await korvane::platform::runtime::yield_now();
            EXPECT_EQ(clock->next_wake(), clock->now() + std::chrono::seconds(5));
            // Stops one nanosecond short. The turns that follow give the task a chance to finish
            // too early, which the next expectation would notice.
            clock->advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
            for (int turn = 0; turn < 100; ++turn)
                co_await korvane::platform::runtime::yield_now();
            EXPECT_FALSE(attempt.is_finished());
            clock->advance(std::chrono::nanoseconds(1));
            auto joined = co_await attempt.join();
            // The task has to end normally and its result has to be empty: a timeout is reported
            // as no answer, not as a failed task.
            co_return joined && !joined->has_value();
        }());
        EXPECT_TRUE(outcome && *outcome);
        sockaddr_in from{};
        // The datagram has been waiting in the socket's buffer all along, so it can still be read
        // after the exchange is over.
        EXPECT_EQ(receive(silent.get(), from), asked) << "the query was sent before the deadline";
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
