// Strict Home DNS over UDP against a scripted resolver (scripted_resolver.py
// beside this file, on 127.0.0.1), on a manual clock: answers that do not
// match are skipped, the size limit holds, silence and answers from another
// port give no answer 5 s after the send, the payload size is rewritten as
// each path needs, and the authorization ends a query in flight.
#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/dns_messages.hpp"
#include "userspace_gateway/home_dns/udp/scripted_resolver.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp {
namespace {

using namespace std::chrono_literals;
using admission::home_authorization::testing::AuthorizationFixture;
namespace rt = platform::runtime;
namespace ts = test_support;
using Bytes = std::vector<std::uint8_t>;
using tcpip::ip_wire::Ipv4Address;
using test_support::ScriptedResolver;

// Sends strict Home DNS queries from a runtime on a manual clock to a resolver that runs as a
// separate process, and checks how each one ends. A test builds a query, hands it to the
// forwarding or exchange call, and reads back an error text, an empty result or the answer bytes.
// Two kinds of time meet here: the deadlines follow the fixture's clock, while the resolver
// process works in real time. So a test that advances the clock during a query first lets the send
// happen and waits until the resolver has logged the name.
std::string error_text(const HomeDnsUdpOutcome& outcome) {
    return outcome ? std::string("no error") : errors::to_string(outcome.error());
}

// The UDP payload size field of the OPT record of a message whose only
// additional record is an OPT record after one question and no answers.
std::uint16_t advertised_size(const Bytes& message) {
    // An OPT record without options takes 11 bytes: root name 1, type 2, class 2, TTL 4, data
    // length 2. A shorter message cannot hold one, and the unsigned subtraction below would wrap
    // around.
    if (message.size() < 11) return 0;
    const std::size_t at = message.size() - 11;
    // OPT carries the size in its class field, high byte first, behind one name byte and two type
    // bytes. For 4096 the bytes are 0x10 and 0x00, and 0x10 << 8 | 0x00 gives 4096 again.
    return static_cast<std::uint16_t>(message[at + 3] << 8 | message[at + 4]);
}

// The flags 0x0100 ask for recursion, and type 1 is an A question. The OPT record has to stay last
// and without options, because advertised_size() counts back from the end of the message.
Bytes query_with_opt(std::uint16_t id, const std::string& name, std::uint16_t size) {
    return ts::dns::MessageBuilder(id, 0x0100).question(ts::dns::wire_name(name), 1).opt(size);
}

class StrictDnsUdpTest : public ::testing::Test {
public:
    // Runs the query to its end (the clock advanced by `advance` once it
    // was sent and the resolver handled it).
    HomeDnsUdpOutcome forward(const Bytes& query, rt::Duration advance = 0s) {
        // The resolver's log grows over the whole test, so the wait below is for one name more
        // than it holds now, not for a fixed count.
        const std::size_t before = resolver.names().size();
        auto task = f.runtime.spawn(forward_home_dns_udp_query(resolver.endpoint(), query, authorization, cancel));
        if (advance > 0s) {
            // The order matters: the first idle run gets the query sent, handled() waits in real
            // time for the other process, and the second idle run takes in what has arrived by
            // then. If the clock moved first, the query could run out of time before the resolver
            // saw it.
            f.runtime.run_until_idle();
            EXPECT_TRUE(resolver.handled(before + 1));
            f.runtime.run_until_idle();
            f.advance(advance);
        }
        auto joined = f.runtime.block_on(task.join());
        // ASSERT_* cannot be used here, since it returns without a value. Both layers belong to
        // running and joining the task; the outcome inside them may still be an error.
        EXPECT_TRUE(joined.has_value() && joined->has_value());
        return std::move(**joined);
    }

    // The order of the members counts: `authorization` is made from `f`, so `f` comes first.
    // Destruction runs backwards, so the resolver process is stopped before the runtime goes.
    AuthorizationFixture f;
    admission::home_authorization::HomeAuthorization authorization = f.client_side(f.binding());
    rt::CancellationToken cancel;
    ScriptedResolver resolver;
};

TEST_F(StrictDnsUdpTest, OnlyTheMatchingAnswerWithinTheLimitIsTaken) {
    // The sink has to exist before the query runs, or the events for the skipped answers would be
    // missed.
    platform::logging::TestSink sink;
    // Three answers with other IDs are skipped, each with the event.
    const Bytes asked = ts::dns::query(0x1234, "wrongid.home.test", 1);
    const HomeDnsUdpOutcome right = forward(asked);
    // The outcome has two layers: first error or success, then an answer or none. Both are checked
    // before the bytes are read.
    ASSERT_TRUE(right && *right) << error_text(right);
    EXPECT_EQ(((**right)[0] << 8) | (**right)[1], 0x1234);
    std::size_t skipped = 0;
    for (const auto& event : sink.events())
        if (event.target == kLogTarget && event.message == kIgnoredResponseEvent &&
            event.field("resolver") == tcpip::ip_wire::to_string(resolver.endpoint()))
            ++skipped;
    EXPECT_EQ(skipped, 3u);

    // 4,096 bytes are the limit: taken whole; one more is refused.
    const HomeDnsUdpOutcome at_limit = forward(ts::dns::query(7, "size4096.home.test", 16));
    ASSERT_TRUE(at_limit && *at_limit) << error_text(at_limit);
    EXPECT_EQ((*at_limit)->size(), 4096u);
    // 4,097 bytes are one over the limit. The result is an error, not an answer cut to 4,096 bytes
    // and not the empty result that stands for silence.
    EXPECT_EQ(error_text(forward(ts::dns::query(8, "size4097.home.test", 16))),
              "VPN protocol error: strict Home DNS UDP response exceeds the UDP DNS limit");
    EXPECT_EQ(error_text(forward(ts::dns::query(9, "size9000.home.test", 16))),
              "VPN protocol error: strict Home DNS UDP response exceeds the UDP DNS limit");
}

TEST_F(StrictDnsUdpTest, SilenceAndAnswersFromAnotherPortGiveNoAnswerFiveSecondsAfterTheSend) {
    for (const char* name : {"silent.home.test", "otherport.home.test"}) {
        SCOPED_TRACE(name);
        const std::size_t before = resolver.names().size();
        const Bytes query = ts::dns::query(3, name, 1);
        auto task = f.runtime.spawn(forward_home_dns_udp_query(resolver.endpoint(), query, authorization, cancel));
        f.runtime.run_until_idle();
        ASSERT_TRUE(resolver.handled(before + 1));
        f.runtime.run_until_idle();
        // The clock has stood still since the send, so these steps measure from it: at 4,999 ms
        // the query must still be waiting, and 1 ms more completes the 5,000 ms.
        f.advance(4999ms);
        EXPECT_FALSE(task.is_finished());
        f.advance(1ms);
        auto joined = f.runtime.block_on(task.join());
        ASSERT_TRUE(joined.has_value() && joined->has_value());
        const HomeDnsUdpOutcome& outcome = **joined;
        ASSERT_TRUE(outcome) << error_text(outcome);
        // Running out of time is a success without an answer, so a caller can tell it from a
        // refused query.
        EXPECT_FALSE(outcome->has_value());
    }
}

TEST_F(StrictDnsUdpTest, ThePayloadSizeIsRewrittenAsEachPathNeeds) {
    struct Case {
        std::uint16_t advertised;
        bool over_tcp;
        std::uint16_t sent;
    };
    // Over UDP the size is only ever lowered: 8192 becomes 4096, while 1232 stays. For a query
    // that came over TCP it is 4096 in both cases, so 1232 is raised.
    for (const Case& c : {Case{8192, false, 4096}, Case{1232, false, 1232}, Case{4096, false, 4096},
                          Case{8192, true, 4096}, Case{1232, true, 4096}}) {
        SCOPED_TRACE(std::to_string(c.advertised) + (c.over_tcp ? " tcp" : " udp"));
        // The resolver returns this name's query as its answer, so the size read from the answer
        // is the one that was sent.
        const Bytes query = query_with_opt(11, "echo.home.test", c.advertised);
        HomeDnsUdpOutcome outcome;
        if (c.over_tcp) {
            const auto shared = std::make_shared<const Bytes>(query);
            const HomeDnsPendingQuery pending{{}, 77};
            auto exchange = f.runtime.block_on(
                exchange_strict_dns_udp(shared, resolver.endpoint(), authorization, cancel, pending, nullptr));
            ASSERT_TRUE(exchange.has_value());
            // The exchange has to hand back the pending query it was given, so that the caller can
            // match the outcome to it.
            EXPECT_EQ(exchange->pending, pending);
            outcome = std::move(exchange->outcome);
        } else {
            outcome = forward(query);
        }
        ASSERT_TRUE(outcome && *outcome) << error_text(outcome);
        EXPECT_EQ(advertised_size(**outcome), c.sent);
    }
    // A query without an OPT record is sent as it is.
    const Bytes plain = ts::dns::query(12, "echo.home.test", 1);
    const HomeDnsUdpOutcome echoed = forward(plain);
    ASSERT_TRUE(echoed && *echoed);
    // An added OPT record would make the echo at least 11 bytes longer than the query.
    EXPECT_EQ((*echoed)->size(), plain.size());
}

TEST_F(StrictDnsUdpTest, QueriesOverTcpNeedAResolverAndLocalNamesNeverReachIt) {
    struct Case {
        const char* name;
        std::uint16_t type;
        bool with_resolver;
        const char* error;
    };
    // The second case has neither a usable name nor a resolver and still gets the multicast error,
    // so the name is judged before the missing resolver is.
    for (const Case& c :
         {Case{"printer.local", 28, true,
               "security validation failed: Home multicast DNS scope is "
               "unavailable"},
          Case{"printer.local", 1, false,
               "security validation failed: Home multicast DNS scope is "
               "unavailable"},
          Case{"nas.home.test", 1, false, "service state error: Home DNS has no configured resolver"}}) {
        SCOPED_TRACE(c.name);
        const auto query = std::make_shared<const Bytes>(ts::dns::query(5, c.name, c.type));
        std::optional<IpEndpoint> at;
        if (c.with_resolver) at = resolver.endpoint();
        auto exchange = f.runtime.block_on(
            exchange_strict_dns_udp(query, at, authorization, cancel, HomeDnsPendingQuery{}, nullptr));
        ASSERT_TRUE(exchange.has_value());
        EXPECT_EQ(error_text(exchange->outcome), c.error);
    }
    // A TXT question under "local" is an ordinary query.
    const auto txt = std::make_shared<const Bytes>(ts::dns::query(6, "printer.local", 16));
    auto exchange = f.runtime.block_on(
        exchange_strict_dns_udp(txt, resolver.endpoint(), authorization, cancel, HomeDnsPendingQuery{}, nullptr));
    ASSERT_TRUE(exchange.has_value());
    EXPECT_TRUE(exchange->outcome && *exchange->outcome) << error_text(exchange->outcome);
    // The refused AAAA question had a resolver and the same name. Had it been sent,
    // "printer.local" would be in the log twice.
    EXPECT_EQ(resolver.names(), (std::vector<std::string>{"printer.local"}));
}

TEST_F(StrictDnsUdpTest, HostileQueriesAreRefusedBeforeAnySocket) {
    struct Case {
        Bytes query;
        const char* error;
    };
    Bytes response = ts::dns::query(1, "nas.home.test", 1);
    // Byte 2 holds the high half of the flags. 0x80 is the response bit, and 0x02 below is the
    // truncation bit.
    response[2] |= 0x80;
    Bytes truncated = ts::dns::query(1, "nas.home.test", 1);
    truncated[2] |= 0x02;
    const Bytes two = ts::dns::MessageBuilder(1, 0x0100)
                          .question(ts::dns::wire_name("a.home.test"), 1)
                          .question(ts::dns::wire_name("b.home.test"), 1);
    Bytes cut = ts::dns::query(1, "nas.home.test", 1);
    // The question ends in two bytes of type and two of class. Without the last three, one byte of
    // the type is left, so the question cannot be parsed in full.
    cut.erase(cut.end() - 3, cut.end());
    for (const Case& c : {Case{{}, "VPN protocol error: strict Home DNS query length is invalid"},
                          Case{cut, "VPN protocol error: strict Home DNS query is malformed"},
                          Case{response, "VPN protocol error: strict Home DNS requires one complete question"},
                          Case{truncated, "VPN protocol error: strict Home DNS requires one complete question"},
                          Case{two, "VPN protocol error: strict Home DNS requires one complete question"}}) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_text(forward(c.query)), c.error);
    }
    // The resolver is new for this test, so an empty log means that none of the five queries
    // reached it.
    EXPECT_TRUE(resolver.names().empty());
}

TEST_F(StrictDnsUdpTest, TheAuthorizationAndTheServiceEndAQueryInFlight) {
    struct Case {
        const char* what;
        std::function<void(StrictDnsUdpTest&)> end;
        const char* error;
    };
    const std::vector<Case> cases{
        {"authorization cancelled",
         [](StrictDnsUdpTest& t) { admission::home_authorization::cancel_home_authorization(t.authorization); },
         "Home authorization needs to be renewed"},
        {"service cancelled", [](StrictDnsUdpTest& t) { t.cancel.cancel(); },
         "service state error: Home DNS forwarding was cancelled"},
        // The authorization was issued 58 s ago: it lapses 2 s into the
        // receive, before the receive deadline.
        {"authorization lapsed", [](StrictDnsUdpTest& t) { t.f.advance(3s); },
         "Home authorization needs to be renewed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses up its authorization or its token, so the next one starts with new ones.
        // The lambdas reach them through the fixture and therefore see the current ones.
        authorization = f.client_side(f.binding());
        cancel = rt::CancellationToken();
        // The clock moves after the authorization is issued and before the query starts. The 3 s
        // added in flight then make 61 s since the issue but only 3 s since the send, so the 5 s
        // receive deadline cannot be what ends the query.
        if (std::string(c.what) == "authorization lapsed") f.advance(58s);
        const std::size_t before = resolver.names().size();
        // This name gets no answer, so only the event under test can end the query.
        const Bytes query = ts::dns::query(4, "silent.home.test", 1);
        auto task = f.runtime.spawn(forward_home_dns_udp_query(resolver.endpoint(), query, authorization, cancel));
        f.runtime.run_until_idle();
        ASSERT_TRUE(resolver.handled(before + 1));
        f.runtime.run_until_idle();
        c.end(*this);
        auto joined = f.runtime.block_on(task.join());
        ASSERT_TRUE(joined.has_value() && joined->has_value());
        EXPECT_EQ(error_text(**joined), c.error);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp
