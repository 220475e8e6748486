// The Home UDP worker on a stack UDP socket made of two queues (the test
// writes the client's UDP packets into one and reads the stack's output from
// the other), with the scripted resolver on 127.0.0.1 as the Home resolver
// and a loopback socket as a home destination, on a manual clock.
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_worker.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/mpsc.hpp"
#include "support/dns_messages.hpp"
#include "support/packets.hpp"
#include "userspace_gateway/home_dns/udp/scripted_resolver.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {
namespace {

using namespace std::chrono_literals;
using admission::home_authorization::testing::AuthorizationFixture;
namespace rt = platform::runtime;
namespace tsd = test_support::dns;
using Bytes = std::vector<std::uint8_t>;
using tcpip::udp::Packet;

// start() gives the worker the addresses of kClient and kClient6 as the client's own.
const IpEndpoint kClient{Ipv4Address(10, 77, 0, 2), 40'000};
const IpEndpoint kClient6{Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2), 40'000};
const IpEndpoint kDns{Ipv4Address(10, 77, 0, 1), 53};
// start() lists just the address of kDns as virtual DNS, and the unlisted-address case below
// depends on this one staying out of that list.
const IpEndpoint kDns6{Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 1), 53};

// A query of exactly `size` bytes: one A question and an OPT record whose
// padding option fills the rest.
Bytes query_of_size(std::uint16_t id, std::size_t size) {
    // Built to be measured: 12 header bytes, a 19-byte question and an 11-byte empty OPT record
    // make 42.
    const Bytes head = tsd::MessageBuilder(id, 0x0100).question(tsd::wire_name("nas.home.test"), 1).opt(4096);
    // The 4 is the option's own code and length field, so a size of 4,097 leaves 4,097 - 42 - 4 =
    // 4,051 bytes of padding. The size must be at least head.size() + 4, as the unsigned
    // subtraction would wrap below that.
    const std::size_t padding = size - head.size() - 4;
    Bytes option = tsd::cat({tsd::u16(12), tsd::u16(static_cast<std::uint16_t>(padding)), Bytes(padding, 0)});
    return tsd::MessageBuilder(id, 0x0100).question(tsd::wire_name("nas.home.test"), 1).opt(4096, 0, option);
}

// A UDP socket on 127.0.0.1 standing for a host of the home network.
class HomeHost {
public:
    HomeHost() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // The port stays zero, so the kernel picks a free one at bind and getsockname reads it
        // back; tests can then run side by side without sharing a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // A datagram that never comes makes echo() return false after 10 s instead of hanging the
        // test.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~HomeHost() { ::close(fd_); }
    IpEndpoint endpoint() const { return IpEndpoint{Ipv4Address(127, 0, 0, 1), port_}; }
    // Receives one datagram and sends it back.
    bool echo() {
        // Blocks the calling thread on a real socket, so the session must already have been given
        // the datagram; send() sees to that by running the runtime until idle. The reply goes to
        // the address recvfrom filled in, which is the session's own socket and not the client's
        // tunnel address.
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) return false;
        return ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length) ==
               got;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Holds both ends of the stack that the test plays. The worker and the two queues exist only after
// start(), and send(), next_out() and nothing_out() dereference them unchecked, so start() comes
// first in each test.
class HomeUdpWorkerTest : public ::testing::Test {
public:
    // output_slots is how many packets can wait for the test to read them. A value of 1 lets a
    // test back up the session by simply not reading. The input's 512 places are enough for the
    // bursts sent here without the worker running in between.
    void start(HomeHostDnsPolicy host_dns, std::size_t output_slots = 256) {
        auto [in_tx, in_rx] = rt::mpsc::channel<Packet>(512);
        auto [out_tx, out_rx] = rt::mpsc::channel<Packet>(output_slots);
        input.emplace(std::move(in_tx));
        output.emplace(std::move(out_rx));
        auto made = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                                 std::uint64_t{64} << 30);
        ASSERT_TRUE(made);
        HomeUdpWorkerInputs inputs{tcpip::udp::StackUdpSocket{tcpip::udp::StackUdpReceiver(std::move(in_rx)),
                                                              tcpip::udp::StackUdpSender(std::move(out_tx), 1500)},
                                   authorization,
                                   std::move(host_dns),
                                   *kClient.address.ipv4(),
                                   *kClient6.address.ipv6(),
                                   1500,
                                   tcp::HomeBudgetHandles{*made, home_budget::new_home_device_share()},
                                   token,
                                   {kDns.address},
                                   nullptr};
        // Running until idle after the spawn lets the worker reach its first wait before the test
        // sends anything.
        worker.emplace(f.runtime.spawn(run_home_udp_worker(std::move(inputs))));
        f.runtime.run_until_idle();
    }
    void start() { start(HomeHostDnsPolicy{HomeHostDnsPolicy::Form::StrictResolver, resolver.endpoint(), nullptr}); }

    void send(const IpEndpoint& source, const IpEndpoint& destination, const Bytes& payload) {
        // try_send fails at once on a full queue rather than waiting. The run that follows covers
        // what the worker can do without outside help; an answer that needs a real socket may
        // still be on its way, which is why next_out() waits.
        ASSERT_TRUE(input->try_send(tcpip::test::udp_packet(source, destination, payload)));
        f.runtime.run_until_idle();
    }
    // The next datagram out of the stack, waiting up to 10 s.
    std::optional<tcpip::udp::UdpDatagram> next_out() {
        auto receive = output->receive();
        // Timed by the system clock, because the resolver and the home host answer over real
        // sockets. Waiting on the manual clock would need it advanced, and that would also run
        // down the worker's own 5 s limit.
        auto bounded = rt::timeout(*rt::system_clock(), 10s, std::move(receive));
        auto got = f.runtime.block_on(std::move(bounded));
        // Each layer is checked before the next is opened. A wait that ran out and a queue that
        // ended both give nullopt, so the caller can't tell them apart.
        if (!got || !*got || !**got) return std::nullopt;
        return tcpip::udp::decode_stack_datagram(***got);
    }
    bool nothing_out() {
        // Looks once without waiting, so it says nothing about a socket answer still under way. A
        // packet it finds is taken off the queue and is lost to a later next_out().
        f.runtime.run_until_idle();
        return !output->try_receive().has_value();
    }

    // Declared first because authorization is initialized from it, and destroyed last, so the
    // queues and the worker's handle go before the runtime they belong to.
    AuthorizationFixture f;
    admission::home_authorization::HomeAuthorization authorization = f.client_side(f.binding());
    // Passed to the worker as the forwarder's token; the tests watch it to see that the worker's
    // end takes the forwarder along.
    rt::CancellationToken token;
    test_support::ScriptedResolver resolver;
    std::optional<rt::mpsc::Sender<Packet>> input;
    std::optional<rt::mpsc::Receiver<Packet>> output;
    std::optional<rt::JoinHandle<void>> worker;
};

TEST_F(HomeUdpWorkerTest, DatagramsItDropsLeaveNothingAndLogTheirEvent) {
    struct Case {
        const char* what;
        IpEndpoint source;
        IpEndpoint destination;
        Bytes payload;
        const char* event;  // nullptr: nothing logged
    };
    // One well-formed query serves every case but the oversized one, so there the addresses and
    // ports alone decide the drop.
    const Bytes query = tsd::query(1, "nas.home.test", 1);
    const std::vector<Case> cases{
        {"another source", IpEndpoint{Ipv4Address(10, 77, 0, 3), 40'000}, kDns, query, nullptr},
        {"another source to a home host", IpEndpoint{Ipv4Address(10, 77, 0, 3), 40'000},
         IpEndpoint{Ipv4Address(127, 0, 0, 1), 9}, query, nullptr},
        {"gateway address, other port", kClient, IpEndpoint{kDns.address, 123}, query, kGatewayAddressEvent.data()},
        {"gateway IPv6 address, other port", kClient6, IpEndpoint{kDns6.address, 123}, query,
         kGatewayAddressEvent.data()},
        {"virtual DNS the lease does not list", kClient6, kDns6, query, kVirtualDnsRejectedEvent.data()},
        {"query over 4,096 bytes", kClient, kDns, query_of_size(2, 4097), kQueryTooLargeEvent.data()},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sink per case keeps the events of earlier cases out of the comparison.
        platform::logging::TestSink sink;
        send(c.source, c.destination, c.payload);
        EXPECT_TRUE(nothing_out());
        std::vector<std::string> events;
        for (const auto& event : sink.events())
            if (event.target == kLogTarget) events.push_back(std::string(event.message));
        // Comparing the whole list also catches an event logged twice or a second event beside the
        // expected one.
        EXPECT_EQ(events, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
    EXPECT_TRUE(resolver.names().empty());
}

TEST_F(HomeUdpWorkerTest, QueriesAreAnsweredFromTheAddressAskedAndHostileOnesHere) {
    start();
    // Through the resolver, 4,096 bytes included.
    for (const Bytes& query : {tsd::query(0x0101, "nas.home.test", 1), query_of_size(0x0202, 4096)}) {
        // 4,096 bytes is the largest query that passes; the drop test sends 4,097, one byte over.
        send(kClient, kDns, query);
        auto answer = next_out();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->source, kDns);
        EXPECT_EQ(answer->destination, kClient);
        // Bytes 0 and 1 are the message ID, which the client needs to match the answer to its
        // query.
        EXPECT_EQ(answer->payload[0], query[0]);
        EXPECT_EQ(answer->payload[1], query[1]);
        // The low four bits of byte 3 are the response code: 0 is success, 2 a server failure.
        EXPECT_EQ(answer->payload[3] & 0x0F, 0);
        EXPECT_EQ(answer->payload[7], 1);  // one answer record
    }
    EXPECT_EQ(resolver.names().size(), 2u);
    // The resolver's server failure passes as it came (AA set).
    send(kClient, kDns, tsd::query(0x0606, "servfail.home.test", 1));
    auto failure = next_out();
    ASSERT_TRUE(failure);
    // AA is the bit 0x04 of byte 2. A failure made by the worker has 0x81 there, without that bit,
    // so this shows that the answer is the resolver's own.
    EXPECT_EQ(failure->payload[2] & 0x04, 0x04);
    EXPECT_EQ(failure->payload[3] & 0x0F, 2);
    EXPECT_EQ(resolver.names().size(), 3u);

    // Failing the strict checks: a server failure from here, never the
    // resolver; a response gets nothing.
    const Bytes two = tsd::MessageBuilder(0x0303, 0x0100)
                          .question(tsd::wire_name("a.home.test"), 1)
                          .question(tsd::wire_name("b.home.test"), 1);
    send(kClient, kDns, two);
    auto refused = next_out();
    ASSERT_TRUE(refused);
    // A bare 12-byte header: the ID, then 0x81 for response plus the query's recursion-desired
    // bit, 0x82 for recursion available plus code 2, and four zero counts, so neither question is
    // repeated.
    EXPECT_EQ(refused->payload, (Bytes{0x03, 0x03, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes response = tsd::query(0x0404, "nas.home.test", 1);
    // Sets the response bit, which turns an otherwise valid query into a response.
    response[2] |= 0x80;
    send(kClient, kDns, response);
    EXPECT_TRUE(nothing_out());
    EXPECT_EQ(resolver.names().size(), 3u);

    // A resolver that stays silent: a server failure 5 s after the send.
    send(kClient, kDns, tsd::query(0x0505, "silent.home.test", 1));
    // The fourth name, after two answered queries and the server failure. The query must have
    // reached the resolver before the clock moves, or the 5 s would pass before the wait on it has
    // begun.
    ASSERT_TRUE(resolver.handled(4));
    f.runtime.run_until_idle();
    f.advance(5s);
    auto failed = next_out();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->payload[3] & 0x0F, 2);
}

TEST_F(HomeUdpWorkerTest, TheCurrentNetworksDnsGetsTheLocalRefusal) {
    // This form carries no resolver endpoint. The fixture's resolver still runs, so its empty name
    // list below proves that the query stayed here.
    start(HomeHostDnsPolicy{HomeHostDnsPolicy::Form::CurrentNetwork, std::nullopt, nullptr});
    send(kClient, kDns, tsd::query(9, "nas.home.test", 1));
    auto refused = next_out();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload[3] & 0x0F, 2);
    EXPECT_TRUE(resolver.names().empty());
}

TEST_F(HomeUdpWorkerTest, TheThirtyThirdQueryOfADeviceIsRefused) {
    platform::logging::TestSink sink;
    start();
    // The ports 40,001 to 40,032 differ while the address stays the same, so the limit is shown to
    // count per device and not per source port. The silent name keeps all 32 queries pending.
    for (std::uint16_t id = 1; id <= 32; ++id)
        send(IpEndpoint{kClient.address, static_cast<std::uint16_t>(40'000 + id)}, kDns,
             tsd::query(id, "silent.home.test", 1));
    ASSERT_TRUE(resolver.handled(32));
    EXPECT_EQ(sink.count(kLogTarget, kQueryCapacityEvent), 0u);
    // Refused means logged and left unanswered: the resolver's count stays at 32, and after the 32
    // failures below nothing more comes out.
    send(kClient, kDns, tsd::query(33, "silent.home.test", 1));
    EXPECT_EQ(sink.count(kLogTarget, kQueryCapacityEvent), 1u);
    f.runtime.run_until_idle();
    EXPECT_EQ(resolver.names().size(), 32u);
    // Each of the 32 gets its server failure once the resolver's time is up.
    f.advance(5s);
    for (int i = 0; i < 32; ++i) {
        auto failed = next_out();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->payload[3] & 0x0F, 2);
    }
    EXPECT_TRUE(nothing_out());
}

TEST_F(HomeUdpWorkerTest, SessionsCarryDatagramsAndAFullQueueDropsThe65th) {
    platform::logging::TestSink sink;
    HomeHost host;
    // One place in the stack's output.
    start(HomeHostDnsPolicy{HomeHostDnsPolicy::Form::StrictResolver, resolver.endpoint(), nullptr}, 1);
    // Waits until the host's echo has reached the session.
    const auto settle = [&] {
        // Ten real pauses of 10 ms, about 100 ms in all, during which block_on drives the session.
        // The manual clock stands still, so no timeout of the worker comes nearer.
        for (int i = 0; i < 10; ++i) {
            auto pause = rt::system_clock()->sleep(10ms);
            f.runtime.block_on(std::move(pause));
        }
    };
    // The first answer takes the output's one place; the second waits for
    // it, and the session stops draining its queue.
    send(kClient, host.endpoint(), Bytes{'a'});
    ASSERT_TRUE(host.echo());
    settle();
    send(kClient, host.endpoint(), Bytes{'b'});
    ASSERT_TRUE(host.echo());
    settle();
    // With the session stuck on 'b', 64 of these fill its queue and the 65th is dropped, hence
    // exactly one event.
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(input->try_send(tcpip::test::udp_packet(kClient, host.endpoint(), Bytes{'c'})));
    f.runtime.run_until_idle();
    EXPECT_EQ(sink.count(kLogTarget, kQueueFullEvent), 1u);
    for (const auto& event : sink.events())
        if (event.message == kQueueFullEvent) {
            EXPECT_EQ(event.field("source"), "10.77.0.2:40000");
            // The host's port is chosen by the kernel, so the expected text is computed rather
            // than written out.
            EXPECT_EQ(event.field("destination"), home_udp_endpoint_text(host.endpoint()));
        }
    auto first = next_out();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, Bytes{'a'});
    // The answer carries the home host's address and port as its source, as the client expects
    // from the peer it wrote to.
    EXPECT_EQ(first->source, host.endpoint());
    EXPECT_EQ(first->destination, kClient);

    // Cancelling the authorization stops the worker and, through the
    // forwarder's token, the session.
    admission::home_authorization::cancel_home_authorization(authorization);
    // Joining has no time limit, so a worker that ignored the cancellation would hang here rather
    // than fail.
    auto joined = f.runtime.block_on(worker->join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(token.is_cancelled());
}

TEST_F(HomeUdpWorkerTest, TheEndOfTheStacksUdpSideStopsTheWorkerAndTheForwarder) {
    start();
    // Dropping the sender closes the queue, which the worker sees as the end of its input.
    input.reset();
    auto joined = f.runtime.block_on(worker->join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
