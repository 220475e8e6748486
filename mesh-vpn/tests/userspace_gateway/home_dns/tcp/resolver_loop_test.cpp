/*
 * Runs the resolver loop against scripted TCP resolvers and checks what reaches the client, which
 * outcome is stored for each query, and when the loop ends. Queries enter through the rig's ask(),
 * and collect() gathers the answers, both those relayed from the resolver and the server failures
 * the loop makes itself. A failed resolver connection costs the queries sent over it but not the
 * loop, and the next query opens a new connection with the next generation number. Limits on
 * pending queries and unmatched answers, cancellation and the session's end do stop the loop.
 * Deadlines are reached by moving the fixture's clock.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "userspace_gateway/home_dns/tcp/resolver_rig.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string name_for(int i) {
    return "q" + std::to_string(i) + ".home.test";
}

// An answered query is stored with its response code and no failure; the other two have no code
// and name the failure instead.
const HomeDnsOutcome kAnswered{0, false, std::nullopt};
const HomeDnsOutcome kTransport{std::nullopt, true, HomeDnsFailure::Transport};
const HomeDnsOutcome kTimedOut{std::nullopt, true, HomeDnsFailure::Timeout};

TEST(HomeDnsResolverLoop, PipelinedQueriesAnsweredOutOfOrderEachReachTheClientOnce) {
    auto resolver = tcp_resolver({"reverse:16"});
    ResolverRig rig;
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
    // Sixteen is also the most queries that may be pending, so this fills the loop while the
    // resolver answers in reverse.
    for (int i = 1; i <= 16; ++i)
        rig.ask(dns_query(static_cast<std::uint16_t>(i), name_for(i)));
    const std::vector<Bytes> answers = rig.collect(16);
    ASSERT_EQ(answers.size(), 16u);
    // A multiset, so that an ID answered twice shows up as a difference; a set would hide it.
    std::multiset<std::uint16_t> ids;
    for (const Bytes& answer : answers) {
        ids.insert(answer_id(answer));
        EXPECT_EQ(answer_code(answer), 0);
    }
    EXPECT_EQ(ids, (std::multiset<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // The resolver answered last first.
    EXPECT_EQ(answer_id(answers.front()), 16);
    EXPECT_EQ(rig.store->outcomes(), std::vector<HomeDnsOutcome>(16, kAnswered));
    EXPECT_TRUE(rig.quiet()) << "no second answer to any query";
    rig.close_input();
    EXPECT_EQ(rig.ended(), "ok");
    EXPECT_EQ(connections(resolver), 1u);
    EXPECT_EQ(rig.held_queries(), 0u) << "every query's share went with its answer";
}

TEST(HomeDnsResolverLoop, QueriesThatEndTheLoop) {
    const std::string bound = "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound";
    Bytes response = dns_query(9, "nas.home.test");
    response[2] |= 0x80;
    struct Row {
        const char* name;
        std::vector<Bytes> queries;
        std::string ending;  // empty: the loop goes on
    };
    std::vector<Bytes> seventeen;
    for (int i = 1; i <= 17; ++i)
        seventeen.push_back(dns_query(static_cast<std::uint16_t>(i), name_for(i)));
    std::vector<Bytes> sixteen(seventeen.begin(), seventeen.end() - 1);
    // DNS names compare without regard to case, so nas and NAS under ID 5 are one key and the
    // second is refused. The same question under IDs 5 and 6 gives two keys and is accepted.
    const Row rows[] = {
        {"sixteen pending", sixteen, ""},
        {"a seventeenth", seventeen, bound},
        {"one key twice", {dns_query(5, "nas.home.test"), dns_query(5, "NAS.home.test")}, bound},
        {"one question under two IDs", {dns_query(5, "nas.home.test"), dns_query(6, "nas.home.test")}, ""},
        {"a response", {response}, "VPN protocol error: strict Home DNS requires one complete question"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A resolver that stays silent keeps every query pending, so the count can only grow.
        auto resolver = tcp_resolver({"silent"});
        ResolverRig rig;
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
        for (const Bytes& query : row.queries)
            rig.ask(query);
        if (row.ending.empty()) {
            EXPECT_TRUE(rig.quiet());
            EXPECT_TRUE(rig.running());
        } else {
            EXPECT_EQ(rig.ended(), row.ending);
        }
    }
}

TEST(HomeDnsResolverLoop, ResolverAddressesAreTriedInOrderAndFailuresAnsweredLocally) {
    auto resolver = tcp_resolver({"answer"});
    RefusingPort first;
    RefusingPort second;
    struct Row {
        const char* name;
        std::vector<tcpip::ip_wire::IpEndpoint> addresses;
        std::uint8_t code;
        HomeDnsOutcome outcome;
    };
    // Code 2 is a server failure the loop makes itself when no address accepts. An empty list is
    // treated like refusal, with the same code and outcome.
    const Row rows[] = {
        {"refusing then accepting", {first.endpoint(), resolver.endpoint()}, 0, kAnswered},
        {"both refusing", {first.endpoint(), second.endpoint()}, 2, kTransport},
        {"no resolver", {}, 2, kTransport},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResolverRig rig;
        rig.start(HomeDnsResolverSet{row.addresses, false});
        // Two queries one after the other: a failure does not end the loop.
        for (std::uint16_t id : {21, 22}) {
            rig.ask(dns_query(id, "nas.home.test"));
            const std::vector<Bytes> answers = rig.collect(1);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answer_id(answers[0]), id);
            EXPECT_EQ(answer_code(answers[0]), row.code);
        }
        // One outcome for each query, not for each address tried: in the first row the refusal is
        // not stored, since the second address answered.
        EXPECT_EQ(rig.store->outcomes(), std::vector<HomeDnsOutcome>(2, row.outcome));
        rig.close_input();
        EXPECT_EQ(rig.ended(), "ok");
    }
}

TEST(HomeDnsResolverLoop, SilenceFailsTheConnectionsQueriesAndTheNextQueryOpensANewOne) {
    auto resolver = tcp_resolver({"silent"});
    ResolverRig rig;
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false}, nullptr, true);
    rig.ask(dns_query(1, "one.home.test"));
    rig.f.advance(1s);
    rig.ask(dns_query(2, "two.home.test"));
    // The resolver counts the accepted connection as one event, so two queries make three.
    EXPECT_TRUE(resolver.handled(3)) << "one connection, two queries";
    // 1 s and 3.9 s put the first query at 4.9 s; the next 100 ms bring it to its limit while the
    // second is only 4 s old.
    rig.f.advance(3900ms);
    EXPECT_TRUE(rig.quiet()) << "nothing before the first query's 5 s";
    rig.f.advance(100ms);
    // The first query's deadline fails every query sent over the connection.
    const std::vector<Bytes> failed = rig.collect(2);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(is_server_failure_for(failed[0], 1));
    EXPECT_TRUE(is_server_failure_for(failed[1], 2));
    // The second query is stored as timed out too, though its own 5 s had not passed: it shared
    // the connection that was given up.
    EXPECT_EQ(rig.store->outcomes(), std::vector<HomeDnsOutcome>(2, kTimedOut));
    EXPECT_EQ(rig.upstream->generation, 1u);
    // The connection is gone but the generation stays at 1; it rises to 2 when the third query
    // opens a new one.
    EXPECT_FALSE(rig.upstream->connection);

    const Bytes third = dns_query(3, "three.home.test");
    rig.ask(third);
    EXPECT_TRUE(pump_until(rig.f.runtime, [&] { return connections(resolver) == 2; }));
    EXPECT_EQ(rig.upstream->generation, 2u);
    // An answer the first connection's reader had read is left over.
    Bytes stale = third;
    stale[2] |= 0x80;
    // The stale answer has the third query's ID and question, so the generation 1 beside it is all
    // that sets it apart from a real one.
    ASSERT_TRUE(rig.upstream->responses_sender.try_send(HomeDnsUpstreamReply{1, stale}));
    EXPECT_TRUE(rig.quiet()) << "an answer of the replaced connection is dropped";
    // The third query then fails at its own deadline, which shows that the stale answer had not
    // used up its entry.
    rig.f.advance(5s);
    const std::vector<Bytes> late = rig.collect(1);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(is_server_failure_for(late[0], 3));
    rig.close_input();
    EXPECT_EQ(rig.ended(), "ok");
}

TEST(HomeDnsResolverLoop, APassedDeadlineGoesBeforeAWaitingAnswer) {
    auto resolver = tcp_resolver({"silent"});
    ResolverRig rig;
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false}, nullptr, true);
    const Bytes query = dns_query(1, "one.home.test");
    rig.ask(query);
    EXPECT_TRUE(resolver.handled(2));
    // The answer waits while the deadline passes, before the loop looks.
    Bytes answer = query;
    answer[2] |= 0x80;
    // Generation 1 is the current one here, so this answer would be accepted if the loop looked at
    // it before the deadline.
    ASSERT_TRUE(rig.upstream->responses_sender.try_send(HomeDnsUpstreamReply{1, answer}));
    // Moves the clock itself and not the fixture's advance, so the loop finds the deadline passed
    // and the answer waiting at the same time.
    rig.f.clock->advance(5s);
    const std::vector<Bytes> got = rig.collect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_server_failure_for(got[0], 1));
    EXPECT_EQ(rig.upstream->responses.size(), 0u) << "the close dropped the waiting answer";
    EXPECT_TRUE(rig.quiet());
}

TEST(HomeDnsResolverLoop, AConnectionClosedMidStreamFailsItsPendingQueries) {
    // The modes apply to successive connections: the first closes after two queries, the second
    // answers.
    auto resolver = tcp_resolver({"close:2", "answer"});
    ResolverRig rig;
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
    rig.ask(dns_query(1, "one.home.test"));
    rig.ask(dns_query(2, "two.home.test"));
    const std::vector<Bytes> failed = rig.collect(2);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(is_server_failure_for(failed[0], 1));
    EXPECT_TRUE(is_server_failure_for(failed[1], 2));
    // Transport and not timeout: the clock never moves in this case, so the close alone fails both
    // queries.
    EXPECT_EQ(rig.store->outcomes(), std::vector<HomeDnsOutcome>(2, kTransport));
    // The next query is asked over a new connection.
    rig.ask(dns_query(3, "three.home.test"));
    const std::vector<Bytes> answered = rig.collect(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answer_code(answered[0]), 0);
    EXPECT_EQ(connections(resolver), 2u);
}

TEST(HomeDnsResolverLoop, UnmatchedAnswersInARowAreBounded) {
    struct Row {
        const char* mode;
        bool answered;
    };
    // Fifteen unmatched answers in a row are tolerated and the sixteenth ends the loop. The first
    // row sees thirty in all over its two queries and still passes.
    for (const Row& row : {Row{"unknown:15", true}, Row{"unknown:16", false}}) {
        SCOPED_TRACE(row.mode);
        auto resolver = tcp_resolver({row.mode});
        ResolverRig rig;
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
        // Each query's unmatched answers come before its own: the count
        // starts again after every match.
        for (std::uint16_t id : {1, 2}) {
            rig.ask(dns_query(id, name_for(id)));
            // Here the first query already ends the loop, so there is no answer to collect and no
            // use in a second query.
            if (!row.answered) break;
            const std::vector<Bytes> answers = rig.collect(1);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answer_id(answers[0]), id);
        }
        if (row.answered) {
            rig.close_input();
            EXPECT_EQ(rig.ended(), "ok");
        } else {
            EXPECT_EQ(rig.ended(), "VPN protocol error: Home DNS unmatched upstream response limit reached");
        }
    }
}

TEST(HomeDnsResolverLoop, ClosedInputEndsTheLoopOnlyOnceEveryQueryIsAnswered) {
    auto resolver = tcp_resolver({"silent"});
    ResolverRig rig;
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
    rig.ask(dns_query(1, "one.home.test"));
    rig.ask(dns_query(2, "two.home.test"));
    rig.close_input();
    // Closed input with two queries pending neither answers them nor ends the loop.
    EXPECT_TRUE(rig.quiet());
    EXPECT_TRUE(rig.running());
    // At 5 s both queries get their failure answers, and with nothing left pending the loop ends
    // with success.
    rig.f.advance(5s);
    EXPECT_EQ(rig.collect(2).size(), 2u);
    EXPECT_EQ(rig.ended(), "ok");
}

TEST(HomeDnsResolverLoop, DatagramQueriesNeverReachTheTcpResolver) {
    auto resolver = tcp_resolver({"answer"});
    {
        SCOPED_TRACE("datagram only");
        ResolverRig rig;
        // Nothing serves UDP on the TCP resolver's port: the exchange fails.
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, true});
        rig.ask(dns_query(1, "nas.home.test"));
        const std::vector<Bytes> answers = rig.collect(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answer_id(answers[0]), 1);
        // Generation 0 means no TCP connection was ever opened, not even as a fallback after the
        // failed exchange.
        EXPECT_EQ(rig.upstream->generation, 0u);
    }
    {
        SCOPED_TRACE(".local after a TCP query");
        ResolverRig rig;
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false});
        // Gives the loop an open TCP connection first, over which the .local question could
        // wrongly be sent.
        rig.ask(dns_query(2, "nas.home.test"));
        ASSERT_EQ(rig.collect(1).size(), 1u);
        // No multicast DNS scope here: the question never goes anywhere.
        rig.ask(dns_query(3, "printer.local"));
        rig.ended();
    }
    // The list covers both blocks: one connection and one question, both from the second block's
    // first query.
    EXPECT_EQ(resolver.names(), (std::vector<std::string>{"connection", "nas.home.test"}));
}

TEST(HomeDnsResolverLoop, CancellationOrTheSessionsEndStopsTheLoopAndClosesTheUpstream) {
    struct Row {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and get the rig as
        // their argument.
        void (*end)(ResolverRig&);
        const char* ending;
    };
    const Row rows[] = {
        {"cancelled", [](ResolverRig& rig) { rig.cancel.cancel(); },
         "service state error: Home DNS forwarding was cancelled"},
        {"secure session ended", [](ResolverRig& rig) { rig.f.end_session(); },
         "Home authorization needs to be renewed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto resolver = tcp_resolver({"silent"});
        ResolverRig rig;
        rig.authorization = rig.f.with_endpoint(rig.authorization, rig.f.binding());
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false}, nullptr, true);
        rig.ask(dns_query(1, "one.home.test"));
        // Waits for the connection to exist, as the last check would otherwise hold without
        // anything having been closed.
        EXPECT_TRUE(pump_until(rig.f.runtime, [&] { return rig.upstream->connection.has_value(); }));
        row.end(rig);
        EXPECT_EQ(rig.ended(), row.ending);
        EXPECT_FALSE(rig.upstream->connection);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
